// SPDX-License-Identifier: GPL-3.0-or-later
// The WebView2 toolkit under Wine. Wine has no web engine, so windows with a page are tested
// against stand-ins that record what the toolkit asks of the web view: one for Microsoft's
// WebView2Loader.dll (fake_webview2_loader.cpp) and one for the runtime's own client library
// (fake_webview2_runtime.cpp), placed where an installed or a fixed-version runtime would be, in a
// temporary folder, with the registry value the runtime's updater writes. A missing runtime is
// tested as it is (Wine has none).
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/win32/webview2_runtime.h"
#include "platform/win32/webview2_toolkit.h"
#include "platform/win32_os/win32_text.h"
#include "win32/win32_window.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
using wf::platform::Bridge;
using wf::platform::Point;
using wf::platform::Window;
using wf::platform::WindowError;
using wf::platform::WindowSpec;
using wf::platform::win32::find_runtime;
using wf::platform::win32::narrow;
using wf::platform::win32::RuntimeKind;
using wf::platform::win32::WebView2Toolkit;
using wf::platform::win32::widen;
using wf::test::eventually;

namespace {

std::wstring exe_folder() {
  wchar_t path[MAX_PATH] = {0};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p = path;
  return p.substr(0, p.find_last_of(L"\\/"));
}

WindowSpec keepalive() {
  WindowSpec s;
  s.title = "keepalive";
  s.width = 1;
  s.height = 1;
  return s;
}

WindowSpec card(const std::string& title, const std::string& html = "<!doctype html><p>card</p>") {
  WindowSpec s;
  s.title = title;
  s.html = html;
  s.width = 360;
  s.height = 240;
  s.position = Point{200, 150};
  s.frameless = s.on_top = s.transparent = s.fixed_size = true;
  return s;
}

// A stand-in DLL's record and page side (the same module the toolkit loads from that path).
struct FakeLoader {
  explicit FakeLoader(const std::wstring& path = exe_folder() + L"\\fake-webview2\\WebView2Loader.dll")
      : dll(LoadLibraryW(path.c_str())) {}
  HMODULE dll;
  template <typename F>
  F get(const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
  }
  std::string take_log() {
    wchar_t buf[65536];
    get<int (*)(wchar_t*, int)>("fake_wv2_take_log")(buf, 65536);
    return narrow(buf);
  }
  void deliver(const std::string& json) {
    get<void (*)(const wchar_t*)>("fake_wv2_deliver")(widen(json).c_str());
  }
  void fail_environment(int hr) { get<void (*)(int)>("fake_wv2_fail_environment")(hr); }
  void fail_process(int kind) { get<void (*)(int)>("fake_wv2_fail_process")(kind); }
};

// Runs the GUI loop with `body` on the background thread; the body ends by destroying every window.
void run_loop(WebView2Toolkit& tk, std::function<void()> body) {
  std::atomic<bool> done{false};
  tk.run([&] {
    body();
    done = true;
  });
  // The loop may end before the body has returned from its last destroy().
  EXPECT_TRUE(eventually([&] { return done.load(); }));
}

}  // namespace

TEST(WebView2Toolkit, KeepAliveWindowNeedsNoWebViewAndEndsTheLoopWhenDestroyed) {
  WebView2Toolkit tk(L"C:\\nowhere", {}, nullptr);
  auto keep = tk.create_window(keepalive(), {});  // on the GUI thread, before the loop
  ASSERT_EQ(tk.windows().size(), 1u);
  std::atomic<DWORD> closed_on{0};
  keep->on_closed([&] { closed_on = GetCurrentThreadId(); });
  const DWORD gui = GetCurrentThreadId();
  run_loop(tk, [&] {
    // From another thread every operation is handed to the GUI thread.
    keep->hide();
    keep->move({40, 30});
    EXPECT_EQ(keep->position(), (Point{40, 30}));
    auto screens = tk.screens();
    ASSERT_FALSE(screens.empty());
    EXPECT_EQ(screens[0].width, 1280);
    EXPECT_EQ(screens[0].height, 800);
    keep->destroy();
  });
  EXPECT_TRUE(tk.windows().empty());
  EXPECT_TRUE(eventually([&] { return closed_on != 0; }));
  EXPECT_NE(closed_on.load(), gui);
  EXPECT_THROW(keep->destroy(), WindowError);
  EXPECT_THROW(keep->run_script("1"), WindowError);
  // A handler subscribed after the close runs at once.
  std::promise<void> late;
  keep->on_closed([&] { late.set_value(); });
  EXPECT_EQ(late.get_future().wait_for(2s), std::future_status::ready);
}

TEST(WebView2Toolkit, NeitherLoaderNorRuntimeIsAClearWindowError) {
  WebView2Toolkit tk(L"C:\\nowhere", {}, nullptr);
  auto keep = tk.create_window(keepalive(), {});
  try {
    tk.create_window(card("Sign in"), {});
    ADD_FAILURE() << "no error";
  } catch (const wf::platform::win32::WebViewUnavailable& e) {
    EXPECT_THAT(e.what(), HasSubstr("Wrenfold needs Microsoft Edge WebView2 Runtime to show its windows"));
    EXPECT_THAT(e.what(), HasSubstr("https://developer.microsoft.com/microsoft-edge/webview2/"));
  }
  EXPECT_EQ(tk.windows().size(), 1u);  // the failed window is not left behind
  keep->destroy();
}

TEST(WebView2Toolkit, CardWindowLoadsItsPageWithTheBridgeAndAnswersCallsById) {
  FakeLoader fake;
  ASSERT_NE(fake.dll, nullptr);
  fake.take_log();
  WebView2Toolkit tk(exe_folder() + L"\\fake-webview2", L"C:\\profile", nullptr);
  auto keep = tk.create_window(keepalive(), {});
  std::atomic<DWORD> bridge_thread{0};
  const DWORD gui = GetCurrentThreadId();
  Bridge bridge{{"echo", [&](const nlohmann::json& args) {
                   bridge_thread = GetCurrentThreadId();
                   return args.at(0);
                 }}};
  run_loop(tk, [&] {
    auto w = tk.create_window(card("Confirm", "<!doctype html><title>c</title><p>Zo\xc3\xab</p>"), bridge);
    w->run_script("setHotkeyValue(\"ctrl+alt+d\")");  // before the page has loaded: kept until it has
    std::string log;
    ASSERT_TRUE(eventually([&] {
      log += fake.take_log();
      return log.find("script:setHotkeyValue") != std::string::npos &&
             log.find("focus\n") != std::string::npos;
    }));
    EXPECT_THAT(log, HasSubstr("environment:C:\\profile\n"));
    EXPECT_THAT(log, HasSubstr("controller for:Confirm\n"));
    EXPECT_THAT(log, HasSubstr("background alpha:0\n"));
    EXPECT_THAT(log, HasSubstr("setting:devtools off\n"));
    EXPECT_THAT(log, HasSubstr("setting:context menus off\n"));
    EXPECT_THAT(log, HasSubstr("document script:(() => {"));
    EXPECT_THAT(log, HasSubstr("window.chrome.webview"));
    EXPECT_THAT(log, HasSubstr("navigate:<!doctype html><title>c</title><p>Zo\xc3\xab</p>\n"));
    // The bridge script is in place before the page, the page before the queued script.
    EXPECT_LT(log.find("document script:"), log.find("navigate:"));
    EXPECT_LT(log.find("navigate:"), log.find("script:setHotkeyValue"));
    EXPECT_THAT(log, HasSubstr("focus\n"));  // shown with the keyboard focus

    // The page calls wrenfold.echo("hi"): answered by id, the method on a worker thread.
    fake.deliver(R"({"id":7,"method":"echo","args":["hi"]})");
    fake.deliver(R"({"id":8,"method":"nope","args":[]})");
    log.clear();
    ASSERT_TRUE(eventually([&] {
      log += fake.take_log();
      return log.find("post:{\"id\":7") != std::string::npos &&
             log.find("post:{\"error\"") != std::string::npos;
    }));
    EXPECT_THAT(log, HasSubstr("post:{\"id\":7,\"result\":\"hi\"}\n"));
    EXPECT_THAT(log, HasSubstr("post:{\"error\":\"no bridge method nope\",\"id\":8}\n"));
    EXPECT_NE(bridge_thread.load(), gui);
    EXPECT_NE(bridge_thread.load(), 0u);

    // Position in 96-DPI pixels, as given.
    EXPECT_EQ(w->position(), (Point{200, 150}));
    std::promise<void> closed;
    w->on_closed([&] { closed.set_value(); });
    w->destroy();
    EXPECT_EQ(closed.get_future().wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return fake.take_log().find("close\n") != std::string::npos; }));
    keep->destroy();
  });
}

// A card whose web process ends closes, as on Linux, so its caller gets the closed event instead of
// a blank card on top; when the browser process itself ended, the next card makes a new
// environment. A frame's process ending leaves the card alone.
TEST(WebView2Toolkit, ACardWhoseWebProcessEndsCloses) {
  FakeLoader fake;
  ASSERT_NE(fake.dll, nullptr);
  fake.take_log();
  WebView2Toolkit tk(exe_folder() + L"\\fake-webview2", L"C:\\profile", nullptr);
  auto keep = tk.create_window(keepalive(), {});
  run_loop(tk, [&] {
    struct Case {
      int kind;
      bool closes, new_environment;
    };
    for (const Case& c :
         {Case{3, false, false}, Case{1, true, false}, Case{2, true, false}, Case{0, true, true}}) {
      SCOPED_TRACE(c.kind);
      auto w = tk.create_window(card("Confirm", "<!doctype html><p>x"), {});
      std::string log;
      ASSERT_TRUE(eventually([&] {
        log += fake.take_log();
        return log.find("focus\n") != std::string::npos;
      }));
      std::promise<void> closed;
      w->on_closed([&] { closed.set_value(); });
      fake.fail_process(c.kind);
      // Wine's focus changes hold the GUI thread for up to 2 s at a time.
      EXPECT_EQ(closed.get_future().wait_for(c.closes ? 10s : 300ms),
                c.closes ? std::future_status::ready : std::future_status::timeout);
      if (!c.closes) w->destroy();
      fake.take_log();
      auto next = tk.create_window(card("Next", "<!doctype html><p>y"), {});
      log.clear();
      ASSERT_TRUE(eventually([&] {
        log += fake.take_log();
        return log.find("focus\n") != std::string::npos;
      }));
      EXPECT_EQ(log.find("environment:") != std::string::npos, c.new_environment) << log;
      next->destroy();
    }
    keep->destroy();
  });
}

// Moved by its page (a drag) the card tells the web view where it now is; on a screen of another
// scale it takes the size Windows suggests for the new DPI.
TEST(WebView2Toolkit, ACardFollowsMovesAndScaleChanges) {
  FakeLoader fake;
  ASSERT_NE(fake.dll, nullptr);
  fake.take_log();
  WebView2Toolkit tk(exe_folder() + L"\\fake-webview2", L"C:\\profile", nullptr);
  auto keep = tk.create_window(keepalive(), {});
  run_loop(tk, [&] {
    auto w = tk.create_window(card("Dragged", "<!doctype html><p>x"), {});
    std::string log;
    ASSERT_TRUE(eventually([&] {
      log += fake.take_log();
      return log.find("focus\n") != std::string::npos;
    }));
    w->move({320, 240});
    EXPECT_TRUE(eventually([&] { return fake.take_log().find("parent moved\n") != std::string::npos; }));
    HWND hwnd = FindWindowW(nullptr, L"Dragged");
    ASSERT_NE(hwnd, nullptr);
    RECT suggested{480, 360, 480 + 690, 360 + 540};
    SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    RECT now{};
    GetWindowRect(hwnd, &now);
    EXPECT_EQ(now.left, suggested.left);
    EXPECT_EQ(now.top, suggested.top);
    EXPECT_EQ(now.right - now.left, 690);
    EXPECT_EQ(now.bottom - now.top, 540);
    w->destroy();
    keep->destroy();
  });
}

TEST(WebView2Toolkit, MissingRuntimeIsAClearWindowError) {
  FakeLoader fake;
  ASSERT_NE(fake.dll, nullptr);
  fake.fail_environment(static_cast<int>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
  WebView2Toolkit tk(exe_folder() + L"\\fake-webview2", {}, nullptr);
  auto keep = tk.create_window(keepalive(), {});
  try {
    tk.create_window(card("Sign in"), {});
    ADD_FAILURE() << "no error";
  } catch (const WindowError& e) {
    EXPECT_THAT(e.what(), HasSubstr("WebView2 Runtime is not installed"));
    EXPECT_THAT(e.what(), HasSubstr("0x80070002"));
  }
  // The next window tries again and gets the same answer.
  EXPECT_THROW(tk.create_window(card("Settings"), {}), WindowError);
  fake.fail_environment(0);
  keep->destroy();
}

// ---- the built-in loader: the runtime found without Microsoft's loader

namespace {

namespace fs = std::filesystem;

// A folder of its own under the temporary folder, removed afterwards as far as it can be (a
// library still loaded from it stays).
struct TempFolder {
  fs::path path;
  TempFolder() {
    static std::atomic<int> n{0};
    path = fs::temp_directory_path() /
           ("wf-webview2-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++n));
    fs::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// The stand-in runtime client library placed below `runtime_folder` as a runtime lays it out.
std::wstring install_fake_runtime(const fs::path& runtime_folder) {
  const std::wstring library = wf::platform::win32::runtime_client_library(runtime_folder.wstring());
  fs::create_directories(fs::path(library).parent_path());
  fs::copy_file(exe_folder() + L"\\fake-webview2-runtime\\EmbeddedBrowserWebView.dll", library);
  return library;
}

// The value the runtime's updater writes, for as long as this lives.
struct RegisteredRuntime {
  HKEY root;
  RegisteredRuntime(HKEY root, const std::wstring& folder) : root(root) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, wf::platform::win32::kEvergreenClientStateKey, 0, nullptr, 0,
                              KEY_WRITE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                   static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  ~RegisteredRuntime() {
    RegDeleteKeyExW(root, wf::platform::win32::kEvergreenClientStateKey, KEY_WOW64_32KEY, 0);
  }
  RegisteredRuntime(const RegisteredRuntime&) = delete;
  RegisteredRuntime& operator=(const RegisteredRuntime&) = delete;
};

// Sets an environment variable for as long as this lives.
struct ScopedVariable {
  const wchar_t* name;
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name(name) {
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedVariable() { SetEnvironmentVariableW(name, nullptr); }
};

// Opens a card window on the loop and gives what `fake` recorded until its page had loaded.
std::string open_card(WebView2Toolkit& tk, FakeLoader& fake) {
  std::string log;
  auto keep = tk.create_window(keepalive(), {});
  run_loop(tk, [&] {
    auto w = tk.create_window(card("Confirm"), {});
    EXPECT_TRUE(eventually([&] {
      log += fake.take_log();
      return log.find("navigate:") != std::string::npos;
    }));
    w->destroy();
    keep->destroy();
  });
  return log;
}

constexpr wchar_t kVersion[] = L"130.0.2849.56";

}  // namespace

TEST(WebView2Runtime, TheRegisteredRuntimeIsFoundPerMachineBeforePerUser) {
  TempFolder temp;
  const fs::path machine = temp.path / "machine" / kVersion, user = temp.path / "user" / kVersion;
  const std::wstring machine_library = install_fake_runtime(machine),
                     user_library = install_fake_runtime(user);
  const fs::path old_runtime = temp.path / "old" / "100.0.1185.36";
  install_fake_runtime(old_runtime);
  struct Case {
    const char* name;
    std::optional<fs::path> per_machine, per_user;
    std::optional<std::wstring> found;
  };
  const Case cases[] = {
      {"none registered", {}, {}, {}},
      {"per user", {}, user, user_library},
      {"per machine", machine, {}, machine_library},
      {"both: per machine", machine, user, machine_library},
      {"per machine without its library: per user", temp.path / "gone" / kVersion, user, user_library},
      {"folder without a version", temp.path / "machine", {}, {}},
      {"older than the declarations' build", old_runtime, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<RegisteredRuntime> m, u;
    if (c.per_machine) m.emplace(HKEY_LOCAL_MACHINE, c.per_machine->wstring());
    if (c.per_user) u.emplace(HKEY_CURRENT_USER, c.per_user->wstring());
    const auto found = find_runtime();
    ASSERT_EQ(found.has_value(), c.found.has_value());
    if (found) {
      EXPECT_EQ(narrow(found->library), narrow(*c.found));
      EXPECT_EQ(found->kind, RuntimeKind::installed);
    }
  }
}

TEST(WebView2Runtime, VersionsAreFourNumbers) {
  using V = std::array<unsigned, 4>;
  EXPECT_EQ(wf::platform::win32::parse_runtime_version(L"130.0.2849.56"), (V{130, 0, 2849, 56}));
  for (const wchar_t* bad : {L"", L"130.0.2849", L"130.0.2849.56.1", L"130..2849.56", L"a.0.2849.56",
                             L"130.0.2849.56 ", L"EBWebView"})
    EXPECT_EQ(wf::platform::win32::parse_runtime_version(bad), std::nullopt) << narrow(bad);
}

// The environment is made through the runtime's own library with what Microsoft's loader would
// have passed on: an installed runtime (kind 0), and a fixed-version folder (kind 1) named by the
// variable or by the toolkit's setting, which then wins over the installed one.
TEST(WebView2Toolkit, BuiltInLoaderCreatesTheEnvironmentThroughTheRuntime) {
  TempFolder temp;
  const fs::path installed = temp.path / "installed" / kVersion, fixed = temp.path / "fixed";
  const std::wstring installed_library = install_fake_runtime(installed);
  const std::wstring fixed_library = install_fake_runtime(fixed);
  RegisteredRuntime registered(HKEY_CURRENT_USER, installed.wstring());
  struct Case {
    const char* name;
    std::wstring variable, setting;
    std::wstring library;
    int kind;
  };
  const Case cases[] = {
      {"installed per user", {}, {}, installed_library, 0},
      {"fixed folder from the variable", fixed.wstring(), {}, fixed_library, 1},
      {"fixed folder from the setting", {}, fixed.wstring(), fixed_library, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedVariable> variable;
    if (!c.variable.empty()) variable.emplace(wf::platform::win32::kFixedRuntimeVariable, c.variable);
    FakeLoader runtime(c.library);
    ASSERT_NE(runtime.dll, nullptr);
    runtime.take_log();
    WebView2Toolkit tk(L"C:\\nowhere", L"C:\\profile", nullptr, c.setting);
    EXPECT_TRUE(tk.can_show_pages());
    const std::string log = open_card(tk, runtime);
    EXPECT_THAT(log, HasSubstr("runtime:check running instance=1 kind=" + std::to_string(c.kind) +
                               " options=none\nenvironment:C:\\profile\n"));
    EXPECT_THAT(log, HasSubstr("controller for:Confirm\n"));
    EXPECT_THAT(log, HasSubstr("navigate:<!doctype html><p>card</p>\n"));
  }
}

TEST(WebView2Toolkit, MicrosoftsLoaderBesideTheExecutableIsPreferredToTheRuntime) {
  TempFolder temp;
  const fs::path installed = temp.path / kVersion;
  const std::wstring library = install_fake_runtime(installed);
  RegisteredRuntime registered(HKEY_CURRENT_USER, installed.wstring());
  FakeLoader loader, runtime(library);
  ASSERT_NE(runtime.dll, nullptr);
  loader.take_log();
  runtime.take_log();
  WebView2Toolkit tk(exe_folder() + L"\\fake-webview2", L"C:\\profile", nullptr);
  const std::string log = open_card(tk, loader);
  EXPECT_THAT(log, HasSubstr("loader:browser folder=none options=none\nenvironment:C:\\profile\n"));
  EXPECT_EQ(runtime.take_log(), "");
}

// Without a runtime the user is told every time a window is asked for, on the asking thread (or,
// on the GUI thread, on one of its own); a runtime installed meanwhile serves the next window.
TEST(WebView2Toolkit, WithoutARuntimeTheUserIsToldEachTimeUntilOneIsInstalled) {
  std::mutex mutex;
  std::vector<std::pair<std::string, DWORD>> told;
  auto count = [&] {
    std::lock_guard lock(mutex);
    return told.size();
  };
  WebView2Toolkit tk(L"C:\\nowhere", L"C:\\profile", [&](const std::string& message) {
    std::lock_guard lock(mutex);
    told.emplace_back(message, GetCurrentThreadId());
  });
  const DWORD gui = GetCurrentThreadId();
  for (int ask = 1; ask <= 2; ++ask) {
    DWORD asker = 0;
    bool can = true;
    std::thread([&] {
      asker = GetCurrentThreadId();
      can = tk.can_show_pages();
    }).join();
    EXPECT_FALSE(can);
    ASSERT_EQ(count(), static_cast<std::size_t>(ask));  // told before the answer came
    EXPECT_EQ(told.back().second, asker);
    EXPECT_THAT(told.back().first,
                HasSubstr("Wrenfold needs Microsoft Edge WebView2 Runtime to show its windows"));
  }
  // Asked for a window on the GUI thread itself: the error, and the user told from another thread.
  EXPECT_THROW(tk.create_window(card("Sign in"), {}), wf::platform::win32::WebViewUnavailable);
  ASSERT_TRUE(eventually([&] { return count() == 3; }));
  EXPECT_NE(told.back().second, gui);
  EXPECT_FALSE(tk.can_show_pages());
  ASSERT_TRUE(eventually([&] { return count() == 4; }));

  TempFolder temp;
  const fs::path installed = temp.path / kVersion;
  FakeLoader runtime(install_fake_runtime(installed));
  RegisteredRuntime registered(HKEY_CURRENT_USER, installed.wstring());
  EXPECT_TRUE(tk.can_show_pages());
  EXPECT_THAT(open_card(tk, runtime), HasSubstr("controller for:Confirm\n"));
  EXPECT_EQ(count(), 4u);
}
