// SPDX-License-Identifier: GPL-3.0-or-later
// The OS primitives the local backend uses on Windows: appending to owner-only files, a data folder
// whose access list its files inherit, paths handed to C libraries' fopen, the local data folder and
// a listening port no second socket can share.
#include <winsock2.h>
// after winsock2.h
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/listen_socket.h"
#include "platform/user_folders.h"
#include "win32/access_list.h"
#include "win32/test_files.h"

using wf::test::access_of;
using wf::test::current_user_sid;
using wf::test::read_all;
using wf::test::TempFolder;
using namespace wf::platform;
namespace fs = std::filesystem;

namespace {

using wf::test::system_keeps_access_lists;

// The file or folder lets in its owner alone (on a system that keeps access lists).
void expect_owner_only(const fs::path& p, bool is_protected) {
  if (!system_keeps_access_lists()) return;
  const auto a = access_of(p);
  ASSERT_TRUE(a.read) << p.string();
  ASSERT_FALSE(a.allowed.empty()) << p.string();
  for (const auto& sid : a.allowed) EXPECT_EQ(sid, current_user_sid()) << p.string();
  EXPECT_EQ(a.is_protected, is_protected) << p.string();
}

TEST(Win32OsFiles, AppendCreatesAddsAndNarrowsToTheOwner) {
  TempFolder t;
  const fs::path mails = t.path / L"outbox \u6587.txt";
  append_file(mails, "first\n", FileAccess::owner_only);
  append_file(mails, "second\n", FileAccess::owner_only);
  EXPECT_EQ(read_all(mails), "first\nsecond\n");
  expect_owner_only(mails, true);

  // An existing file with the folder's inherited rights is narrowed; empty content adds nothing.
  const fs::path db = t.path / "backend.sqlite3";
  wf::test::write(db, "data");
  if (system_keeps_access_lists()) {
    EXPECT_FALSE(access_of(db).is_protected);
  }
  append_file(db, "", FileAccess::owner_only);
  EXPECT_EQ(read_all(db), "data");
  expect_owner_only(db, true);

  // Normal access leaves the inherited list alone.
  append_file(t.path / "plain.txt", "x");
  if (system_keeps_access_lists()) {
    EXPECT_FALSE(access_of(t.path / "plain.txt").is_protected);
  }

  EXPECT_THROW(append_file(t.path / "missing" / "x.txt", "x"), FileError);
  EXPECT_THROW(append_file(t.path, "x"), FileError);  // a folder
}

TEST(Win32OsFiles, AFolderMadeForTheOwnerPassesItsListOnAndAnExistingOneKeepsItsOwn) {
  TempFolder t;
  const fs::path made = t.path / L"Wrenfold" / L"backend \u00e9";
  EXPECT_TRUE(create_owner_folder(made));
  expect_owner_only(made, true);
  // What is made inside later (as SQLite makes its journal) inherits the owner-only entry.
  wf::test::write(made / "backend.sqlite3-wal", "x");
  fs::create_directories(made / "storage");
  for (const fs::path& p : {made / "backend.sqlite3-wal", made / "storage"}) expect_owner_only(p, false);

  EXPECT_FALSE(create_owner_folder(made));
  EXPECT_FALSE(create_owner_folder(t.path));
  if (system_keeps_access_lists()) {
    EXPECT_FALSE(access_of(t.path).is_protected);
  }
}

TEST(Win32OsFiles, CLibraryPathsOpenTheFileWhateverItsName) {
  TempFolder t;
  struct Case {
    const wchar_t* folder;
    const wchar_t* file;
  };
  for (const Case& c : {Case{L"plain", L"model.bin"}, Case{L"Zo\u00eb", L"en-us.lm.bin"},
                        Case{L"\u6587\u5b57 \u0434\u0430\u043d\u043d\u044b\u0435", L"\u00e9\u6587.dict"}}) {
    const fs::path dir = t.path / c.folder;
    fs::create_directories(dir);
    const fs::path file = dir / c.file;
    wf::test::write(file, "model bytes");
    const std::string narrow = c_library_path(file);
    FILE* f = std::fopen(narrow.c_str(), "rb");
    ASSERT_NE(f, nullptr) << narrow;
    char buf[16] = {};
    EXPECT_EQ(std::fread(buf, 1, 11, f), 11u);
    std::fclose(f);
    EXPECT_EQ(std::string(buf), "model bytes");
    // A folder too (the acoustic model, espeak-ng's data).
    EXPECT_EQ(GetFileAttributesA(c_library_path(dir).c_str()) & FILE_ATTRIBUTE_DIRECTORY,
              static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY))
        << c_library_path(dir);
  }
  EXPECT_EQ(c_library_path(t.path.parent_path() / "plain.txt"),
            (t.path.parent_path() / "plain.txt").string());
}

TEST(Win32OsFolders, LocalDataIsTheProfilesLocalFolder) {
  const fs::path local = local_data_base();
  EXPECT_TRUE(fs::is_directory(local)) << local.string();
  EXPECT_THAT(local.wstring(), testing::EndsWith(L"AppData\\Local"));
}

TEST(Win32OsSockets, AnExclusiveListenerCannotBeSharedAndIsFreeAgainOnceClosed) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  auto listener = [](std::uint16_t port, bool exclusive, bool reuse) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (exclusive) set_exclusive_listener(static_cast<std::uintptr_t>(s));
    if (reuse) {
      BOOL yes = TRUE;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) {
      ::closesocket(s);
      return INVALID_SOCKET;
    }
    return s;
  };
  SOCKET first = listener(0, true, false);
  ASSERT_NE(first, INVALID_SOCKET);
  sockaddr_in a{};
  int len = sizeof a;
  ::getsockname(first, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);
  // Neither a second server of the same kind nor one asking to share the address gets the port.
  for (bool reuse : {false, true}) {
    SOCKET second = listener(port, !reuse, reuse);
    EXPECT_EQ(second, INVALID_SOCKET) << "reuse " << reuse;
    if (second != INVALID_SOCKET) ::closesocket(second);
  }
  ::closesocket(first);
  SOCKET again = listener(port, true, false);
  EXPECT_NE(again, INVALID_SOCKET);
  if (again != INVALID_SOCKET) ::closesocket(again);
}

}  // namespace
