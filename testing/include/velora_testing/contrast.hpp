#pragma once
// WCAG contrast of texts as the window draws them, for the whole-program suites: each text's colour
// and its ground, blended up every ancestor (backgrounds laid over what is beneath, each element's
// painting mixed with that by its opacity), measured in the running page.

#include <gtest/gtest.h>

#include <string>

#include "velora_testing/app_session.hpp"

namespace velora_testing {

// The contrast of the text of the deepest element under `css` whose text holds the phrase (any
// element under `css` when the phrase is empty): the pixel of its text and the pixel of its ground,
// each drawn through every element from the root down, each one's background laid over what is
// beneath it and its whole painting mixed with that by its opacity.
inline constexpr const char* kContrastScript = R"JS(
  const [css, phrase] = arguments;
  const rgba = (c) => {
    const m = /^color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.]+))?\)/.exec(c);
    if (m) return [m[1] * 255, m[2] * 255, m[3] * 255, m[4] === undefined ? 1 : Number(m[4])];
    const v = (c.match(/[\d.]+/g) || ['0', '0', '0', '0']).map(Number);
    return [v[0], v[1], v[2], v.length > 3 ? v[3] : 1];
  };
  const over = (top, under, k = 1) => { const a = top[3] * k; return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1); };
  const lum = (c) => c.slice(0, 3).map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; })
    .reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
  const drawn = (el, text) => {
    const chain = [];
    for (let e = el; e; e = e.parentElement) chain.unshift(e);
    const paint = (i, beneath) => {
      const s = getComputedStyle(chain[i]);
      let inside = over(rgba(s.backgroundColor), beneath);
      inside = i + 1 < chain.length ? paint(i + 1, inside) : text ? over(rgba(s.color), inside) : inside;
      return over(inside, beneath, Number(s.opacity));
    };
    return paint(0, [255, 255, 255, 1]);
  };
  const all = [...document.querySelectorAll(css)].filter((e) => !phrase || e.textContent.includes(phrase));
  const deepest = all.filter((e) => !all.some((o) => o !== e && e.contains(o)));
  return deepest.map((e) => {
    const a = lum(drawn(e, true)), b = lum(drawn(e, false));
    return {text: e.textContent.trim().slice(0, 80), ratio: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)};
  });
)JS";

// {text, ratio} of every deepest element under `css` whose text holds `phrase` (all when empty).
inline nlohmann::json contrasts(const AppSession& app, const std::string& css, const std::string& phrase = {}) {
  return app.driver().webdriver("POST", "/execute/sync", {{"script", kContrastScript}, {"args", nlohmann::json::array({css, phrase})}});
}

// Every such text reads at 4.5:1 or more, and at least one was found.
inline void expect_readable(const AppSession& app, const std::string& what, const std::string& css, const std::string& phrase = {}) {
  ASSERT_TRUE(app.wait_js("[...document.querySelectorAll(" + nlohmann::json(css).dump() + ")].some((e) => e.textContent.includes(" + nlohmann::json(phrase).dump() + "))"))
      << what << ": " << css;
  const auto found = contrasts(app, css, phrase);
  ASSERT_TRUE(found.is_array() && !found.empty()) << what << ": " << found.dump();
  for (const auto& f : found) EXPECT_GE(f["ratio"].get<double>(), 4.5) << what << ": " << f.dump();
}

}  // namespace velora_testing
