// Prints the page script exactly as the in-app browser installs it into every page.
#include <cstdio>

#include "velora_lib/webview_browser.hpp"

int main() {
  std::string text = velora_lib::webview_browser::page_script();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
