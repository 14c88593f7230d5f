// SPDX-License-Identifier: GPL-3.0-or-later
// Text and error helpers shared by the Win32 platform pieces: UTF-8 to and from UTF-16, and the
// readable text of a Win32 error code.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace wf::platform::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// "The system cannot find the file specified." for 2; the text of a WinHTTP code (12000-12199)
// comes from winhttp.dll. Never empty: unknown codes read "error N".
std::string error_text(std::uint32_t code);

}  // namespace wf::platform::win32
