#pragma once
// The result codes of the data object and the paste stream, with the
// values their callers on other systems know them by.

#include <cstdint>

namespace pn::desktop::clipboard {

enum class ComResult : std::uint32_t {
  Ok = 0,
  NotImpl = 0x80004001,
  NoInterface = 0x80004002,
  Pointer = 0x80004003,
  Fail = 0x80004005,
  AdviseNotSupported = 0x80040003,
  FormatEtc = 0x80040064,
  LIndex = 0x80040068,
  Tymed = 0x80040069,
  AccessDenied = 0x80070005,
  OutOfMemory = 0x8007000E,
  InvalidFunction = 0x80030001,
  ReadFault = 0x8003001E,
};

}  // namespace pn::desktop::clipboard
