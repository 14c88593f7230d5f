// SPDX-License-Identifier: GPL-3.0-or-later
// The access list of a file or folder as the Windows tests read it: who it lets in, and whether it is
// shielded from what the parent folder passes on.
#pragma once
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace wf::test {

inline std::wstring sid_text(PSID sid) {
  LPWSTR text = nullptr;
  std::wstring out;
  if (ConvertSidToStringSidW(sid, &text)) out = text;
  if (text) LocalFree(text);
  return out;
}

inline std::wstring current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  std::wstring out;
  if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
    out = sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  CloseHandle(token);
  return out;
}

// Who the access list of a file or folder lets in (the SIDs of its allowing entries), and whether
// it is protected from what the parent folder passes on.
struct Access {
  bool read = false;
  bool is_protected = false;
  std::vector<std::wstring> allowed;
};

inline Access access_of(const std::filesystem::path& p) {
  Access a;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS)
    return a;
  a.read = dacl != nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(sd, &control, &revision))
    a.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE)
      a.allowed.push_back(sid_text(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
  }
  LocalFree(sd);
  return a;
}

// Whether this system keeps an access list set on a file: Windows does; Wine 8 accepts the call and
// keeps nothing (it reports a list made from the Unix mode bits), so there the entries can be
// checked on Windows only.
inline bool system_keeps_access_lists() {
  static const bool kept = [] {
    wchar_t dir[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, dir);
    const std::filesystem::path probe =
        std::filesystem::path(dir) / (L"wf-acl-probe-" + std::to_wstring(GetCurrentProcessId()));
    HANDLE f = CreateFileW(probe.c_str(), GENERIC_WRITE | WRITE_DAC | READ_CONTROL, 0, nullptr, CREATE_ALWAYS,
                           FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    // A protected list with no entry at all: kept, it reads back protected.
    ACL empty{};
    InitializeAcl(&empty, sizeof empty, ACL_REVISION);
    SetSecurityInfo(f, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                    nullptr, nullptr, &empty, nullptr);
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    bool ok = false;
    if (GetSecurityInfo(f, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                        &sd) == ERROR_SUCCESS) {
      SECURITY_DESCRIPTOR_CONTROL control = 0;
      DWORD revision = 0;
      ok = GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED) && dacl &&
           dacl->AceCount == 0;
      LocalFree(sd);
    }
    CloseHandle(f);
    if (!ok)
      std::fprintf(stderr,
                   "note: this system keeps no file access lists (Wine): owner-only entries are not "
                   "checked here\n");
    return ok;
  }();
  return kept;
}

}  // namespace wf::test
