// The compiled-in access list: counts, each window's grants, and the refusals the shell relies on.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "velora_lib/acl.hpp"
#include "velora_lib/config.hpp"
#include "velora_tools/args.hpp"
#include "velora_lib/ipc.hpp"

using namespace velora_lib;

namespace {

const acl::AccessList& builtin() {
  static const acl::AccessList list = [] {
    auto m = acl::builtin_manifests();
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
    auto c = acl::builtin_capabilities();
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
    auto l = acl::AccessList::resolve(*m, *c);
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error());
    return *l;
  }();
  return list;
}

}  // namespace

TEST(AccessList, VocabularyAndResolvedCounts) {
  auto manifests = acl::builtin_manifests();
  ASSERT_TRUE(manifests);
  std::size_t permissions = 0;
  for (const auto& m : *manifests) {
    permissions += m.permissions.size();
    // One allow- and one deny- permission per command, named after it.
    for (const auto& c : m.commands) {
      EXPECT_TRUE(m.permissions.count(acl::permission_name("allow", c))) << m.key << " " << c;
      EXPECT_TRUE(m.permissions.count(acl::permission_name("deny", c))) << m.key << " " << c;
    }
  }
  EXPECT_EQ(manifests->size(), 16u);
  EXPECT_EQ(permissions, 638u);
  EXPECT_EQ(builtin().permission_count(), 638u);
  EXPECT_EQ(builtin().allowed_map().size(), 248u);
  EXPECT_TRUE(builtin().denied_map().empty());
  EXPECT_EQ(ipc::command_table().size(), 127u);
  EXPECT_EQ(acl::permission_name("allow", "execute_tool"), "allow-execute-tool");
  EXPECT_EQ(acl::command_key("core:window", "start_dragging"), "plugin:window|start_dragging");
  EXPECT_EQ(acl::command_key("notification", "notify"), "plugin:notification|notify");
}

TEST(AccessList, GrantsPerWindow) {
  const auto& l = builtin();
  auto main = l.granted_to("main");
  EXPECT_EQ(main.size(), 248u);
  auto panel = l.granted_to("floating-panel");
  EXPECT_EQ(panel.size(), 35u);
  auto menu = l.granted_to("panel-menu");
  EXPECT_EQ(menu.size(), 8u);
  auto overlay = l.granted_to("control-overlay");
  EXPECT_EQ(overlay.size(), 5u);
  std::set<std::string> o(overlay.begin(), overlay.end());
  EXPECT_EQ(o, (std::set<std::string>{"system_locale", "plugin:event|emit", "plugin:event|emit_to",
                                      "plugin:event|listen", "plugin:event|unlisten"}));
  // Every application command is the main window's.
  for (const auto& c : ipc::command_table()) EXPECT_TRUE(l.allowed(c.name, "main", "main", true)) << c.name;
}

TEST(AccessList, RefusalsOfTheWindows) {
  const auto& l = builtin();
  struct Case {
    const char* key;
    const char* window;
    bool allowed;
  } cases[] = {
      {"execute_tool", "floating-panel", false},
      {"chat_store_write", "floating-panel", false},
      {"plugin:window|close", "floating-panel", false},
      {"voice_start", "floating-panel", true},
      {"plugin:window|start_dragging", "floating-panel", true},
      {"panel_show", "control-overlay", false},
      {"system_locale", "control-overlay", true},
      {"api_request", "panel-menu", true},
      {"api_request", "control-overlay", false},
      {"plugin:process|exit", "main", false},
      {"plugin:process|restart", "main", true},
      {"plugin:autostart|enable", "main", false},
      {"plugin:deep-link|register", "main", false},
      {"plugin:deep-link|get_current", "main", false},
      {"plugin:window|set_position", "main", false},
      {"plugin:window|hide", "main", false},
      {"plugin:webview|set_webview_zoom", "main", true},
      {"no_such_command", "main", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(l.allowed(c.key, c.window, c.window, true), c.allowed) << c.key << " from " << c.window;
  }
  // A child web view inside the main window with its own label gets nothing from main's grant.
  EXPECT_FALSE(l.allowed("execute_tool", "main", "browser-chat-1", true));
  // A remote page in any window gets nothing at all.
  EXPECT_FALSE(l.allowed("system_locale", "main", "main", false));
  EXPECT_FALSE(l.allowed("system_locale", "control-overlay", "control-overlay", false));
  EXPECT_TRUE(l.knows("plugin:process|exit"));
  EXPECT_FALSE(l.knows("Execute_tool"));
}

TEST(AccessList, ResolutionErrorsAndDenies) {
  auto m = acl::make_manifest(std::string(acl::kAppManifest), {"a_cmd", "b_cmd"}, std::nullopt);
  m.sets.emplace("both", acl::PermissionSet{"both", {"allow-a-cmd", "allow-b-cmd"}});
  acl::Capability cap{"cap", true, {"w*"}, {}, {"both", "deny-b-cmd"}};
  auto l = acl::AccessList::resolve({m}, {cap});
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->allowed("a_cmd", "window-1", "x", true));
  EXPECT_FALSE(l->allowed("b_cmd", "window-1", "x", true));  // denied wins
  EXPECT_FALSE(l->allowed("a_cmd", "other", "x", true));
  acl::Capability bad{"bad", true, {"w"}, {}, {"allow-c-cmd"}};
  auto err = acl::AccessList::resolve({m}, {bad});
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().find("allow-c-cmd"), std::string::npos);
}

TEST(Configuration, ContextRecord) {
  velora_platform::assets::Table empty;
  auto ctx = config::build_context(empty);
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->package.version.text(), "1.6.7");
  EXPECT_EQ(ctx->package.product_name, "VELORA");
  ASSERT_EQ(ctx->windows.size(), 1u);
  const auto& w = ctx->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "VELORA");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1180, 820));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(800, 650));
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.center);
  // A file dropped on the window reaches the page in the form the tools take back: a name in an
  // old code page is neither lost to U+FFFD nor told as the file its escape's text names.
  ASSERT_TRUE(w.file_drop_path);
  const struct {
    std::string dropped, told;
  } drops[] = {
      {"/home/u/Отчёт.xlsx", "/home/u/Отчёт.xlsx"},
      {"/home/u/\xC0\xEB.txt", "/home/u/\\xC0\\xEB.txt"},  // Windows-1251 bytes
      {"/home/u/\\xC0.txt", "/home/u/\\x5CxC0.txt"},         // the escape's text itself
  };
  for (const auto& d : drops) {
    EXPECT_EQ(w.file_drop_path(d.dropped), d.told);
    EXPECT_EQ(velora_tools::args::unescape_path(d.told), d.dropped);
  }
  EXPECT_EQ(ctx->csp.size(), 127u);
  EXPECT_EQ(ctx->plugins["deep-link"]["desktop"]["schemes"], nlohmann::json::array({"velora"}));
  EXPECT_EQ(ctx->plugins["updater"]["windows"]["installMode"], "passive");
  EXPECT_NE(ctx->plugins["updater"]["endpoints"][0].get<std::string>().find("/updater/{{target}}-{{arch}}.json"),
            std::string::npos);
  EXPECT_EQ(ctx->default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(ctx->default_window_icon.rgba[3], 0);  // transparent corner
  EXPECT_EQ(ctx->default_window_icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
  EXPECT_FALSE(config::parse_version("1.6").has_value());
  EXPECT_FALSE(config::parse_version("1.06.7").has_value());
}
