// The user's and the devices' avatars: presets, photos picked in a native
// file dialog, or none. Each is a synced profile field of the account link.

#include "commands/account_bodies.hpp"
#include "commands/families.hpp"
#include "commands/offload.hpp"
#include "runtime/core_session/verbs/accounts.hpp"
#include "runtime/core_session/core_session.hpp"

namespace pn::desktop::commands {

namespace {

// The user's own avatar has this fixed field key; a device's key comes from device_avatar_key.
constexpr std::string_view kUserAvatar = "profile.avatar";

asio::awaitable<Outcome> set_user_avatar_preset(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(preset, c.args().required<std::string>("presetId"));
  PN_CO_TRY(core, state->core());
  // The strings are captured by copy, so the offloaded body does not reach into this coroutine's
  // frame.
  std::function<Status()> body = over_core(std::move(core), [preset](const CoreHandle& core) -> Status {
    // Parsed before the account is asked to store anything, so a preset that does not parse leaves
    // the field as it was.
    auto value = avatar::parse_preset_value(preset);
    if (!value) return fail(value.error());
    return core->account().set_avatar_value(std::string(kUserAvatar), *value);
  });
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> set_device_avatar_preset(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(device, c.args().required<std::string>("deviceId"));
  PN_CO_TRY(preset, c.args().required<std::string>("presetId"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(std::move(core), [device, preset](const CoreHandle& core) -> Status {
    auto value = avatar::parse_preset_value(preset);
    if (!value) return fail(value.error());
    // The device id is turned into its field key first; an id that gets no key ends the command
    // before the write.
    auto key = core->account().device_avatar_key(device);
    if (!key) return fail(key.error());
    return core->account().set_avatar_value(*key, *value);
  });
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> clear_user_avatar(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(std::move(core), [](const CoreHandle& core) {
    // Clearing goes through the same setter as a preset, with an empty value in place of the
    // preset's.
    return core->account().set_avatar_value(std::string(kUserAvatar), "");
  });
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> clear_device_avatar(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(device, c.args().required<std::string>("deviceId"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(std::move(core), [device](const CoreHandle& core) -> Status {
    auto key = core->account().device_avatar_key(device);
    if (!key) return fail(key.error());
    return core->account().set_avatar_value(*key, "");
  });
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> avatar_photo_pick(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  // An absent or null deviceId means the photo is for the user; otherwise it is for that device.
  PN_CO_TRY(device, c.args().optional<std::string>("deviceId"));
  PN_CO_TRY(core, state->core());
  // The body holds its own reference to the app, which it needs for as long as the file dialog is
  // open.
  std::shared_ptr<AppHandle> app = c.app;
  std::function<Status()> body = over_core(std::move(core), [device, app](const CoreHandle& core) -> Status {
    const FileFilter images{"Images", {"jpg", "jpeg", "png"}};
    auto picked = app->pick_file_blocking(images);
    // A cancelled dialog is no error: it ends with the same success status as a stored photo, and
    // the avatar stays unchanged.
    if (!picked) return {};
    if (!picked->unusable.empty())
      return fail(PnError::invalid_argument("that image is not usable: " + picked->unusable));
    // The key is settled before the image is encoded, so a bad device id fails without giving the
    // picked file to the storage.
    std::string key(kUserAvatar);
    if (device) {
      auto k = core->account().device_avatar_key(*device);
      if (!k) return fail(k.error());
      key = std::move(*k);
    }
    auto value = avatar::encode_avatar_image(core->storage(), picked->path);
    if (!value) return fail(value.error());
    return core->account().set_avatar_value(key, *value);
  });
  co_return co_await run_offloaded_null(std::move(body));
}

}  // namespace

std::span<const CommandRow> avatar_commands() {
  // Static because the returned span only points at the rows and must stay valid after the call.
  static const CommandRow rows[] = {
      {.name = "set_user_avatar_preset", .async = set_user_avatar_preset},
      {.name = "set_device_avatar_preset", .async = set_device_avatar_preset},
      {.name = "clear_user_avatar", .async = clear_user_avatar},
      {.name = "clear_device_avatar", .async = clear_device_avatar},
      {.name = "avatar_photo_pick", .async = avatar_photo_pick},
  };
  return rows;
}

}  // namespace pn::desktop::commands
