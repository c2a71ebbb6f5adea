#pragma once
// The desktop's listener objects, as the slots of CoreState hold them. Each
// is built by the command that registers it with the core; the slot keeps it
// so that a later command can replace or clear it.

namespace pn::desktop {

class DiscoveryListener;
class NearbyDiscoveryListener;
class BleDiscoveryListener;
class EnrollmentListener;
class PairingListener;
class NearbyVisibilityListener;
class UnifiedDeviceListener;
class RosterChangeListener;
class FriendEventListener;
class TransferOfferListener;
class ClipboardListener;

// Values other command families define.
class DesktopSendSession;
class RunningReceiver;
class EnrollOffer;

}  // namespace pn::desktop
