// Captures: the root window through shared memory, or a window's own pixmap when a compositor
// keeps one, so windows above it cannot spoil the picture.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "velora_platform/x11.hpp"
#include "x11/connection.hpp"

namespace velora_platform::x11 {

using internal::Connection;

namespace {

constexpr const char* kNoScreenImage =
    "Не удалось снять экран: X-сервер недоступен или не отдал изображение. Проверьте переменную DISPLAY и перезапустите приложение";

struct ImageDeleter {
  void operator()(XImage* img) const {
    if (img) XDestroyImage(img);
  }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

int shift_of(unsigned long mask) { return mask ? std::countr_zero(mask) : 0; }

// XImage (32 bits a pixel, any channel masks) into RGBA with opaque alpha.
std::expected<Capture, std::string> to_capture(const XImage& img, Rect rect) {
  if (img.width <= 0 || img.height <= 0) return std::unexpected("Снимок пустой");
  if (img.bits_per_pixel != 32)
    return std::unexpected(fmt::format(
        "Неподдерживаемый формат снимка: {} бит на пиксель. Такое даёт дисплей в HDR-режиме; отключите HDR для этого "
        "дисплея",
        img.bits_per_pixel));
  if (img.bytes_per_line < img.width * 4) return std::unexpected("Снимок обрезан драйвером дисплея");
  unsigned long rm = img.red_mask ? img.red_mask : 0xFF0000UL;
  unsigned long gm = img.green_mask ? img.green_mask : 0x00FF00UL;
  unsigned long bm = img.blue_mask ? img.blue_mask : 0x0000FFUL;
  int rs = shift_of(rm), gs = shift_of(gm), bs = shift_of(bm);
  bool swap = (img.byte_order == MSBFirst) != (std::endian::native == std::endian::big);
  Capture cap;
  cap.width = static_cast<std::uint32_t>(img.width);
  cap.height = static_cast<std::uint32_t>(img.height);
  cap.rect = rect;
  cap.pixels.resize(static_cast<std::size_t>(cap.width) * cap.height * 4);
  std::uint8_t* out = cap.pixels.data();
  if (!swap && rm == 0xFF0000UL && gm == 0x00FF00UL && bm == 0x0000FFUL && std::endian::native == std::endian::little) {
    // The usual 24-bit visual: one word per pixel, red and blue swapped, alpha set; vectorises.
    for (int y = 0; y < img.height; ++y) {
      const char* row = img.data + static_cast<std::ptrdiff_t>(y) * img.bytes_per_line;
      std::uint8_t* dst = out + static_cast<std::size_t>(y) * cap.width * 4;
      for (int x = 0; x < img.width; ++x) {
        std::uint32_t p;
        std::memcpy(&p, row + 4 * x, 4);
        std::uint32_t q = ((p >> 16) & 0xFFu) | (p & 0xFF00u) | ((p & 0xFFu) << 16) | 0xFF000000u;
        std::memcpy(dst + 4 * x, &q, 4);
      }
    }
    return cap;
  }
  for (int y = 0; y < img.height; ++y) {
    const char* row = img.data + static_cast<std::ptrdiff_t>(y) * img.bytes_per_line;
    for (int x = 0; x < img.width; ++x) {
      std::uint32_t p;
      std::memcpy(&p, row + 4 * x, 4);
      if (swap) p = std::byteswap(p);
      *out++ = static_cast<std::uint8_t>((p & rm) >> rs);
      *out++ = static_cast<std::uint8_t>((p & gm) >> gs);
      *out++ = static_cast<std::uint8_t>((p & bm) >> bs);
      *out++ = 255;
    }
  }
  return cap;
}

// A rectangle of the root window as RGBA; shared memory when the server offers it. The pixels
// are converted straight out of the shared segment: a second copy of a whole screen costs more
// in page faults than the conversion itself.
std::optional<std::expected<Capture, std::string>> grab_root_shm(Connection& c, int x, int y, unsigned w, unsigned h,
                                                                 Rect rect) {
  Display* d = c.get();
  if (!XShmQueryExtension(d)) return std::nullopt;
  XShmSegmentInfo shm{};
  XImage* img = XShmCreateImage(d, DefaultVisual(d, c.screen()), static_cast<unsigned>(DefaultDepth(d, c.screen())),
                                ZPixmap, nullptr, &shm, w, h);
  if (!img) return std::nullopt;
  std::optional<std::expected<Capture, std::string>> out;
  shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
  if (shm.shmid >= 0) {
    shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    if (shm.shmaddr != reinterpret_cast<char*>(-1)) {
      if (XShmAttach(d, &shm) && c.sync() == 0) {
        if (XShmGetImage(d, c.root(), img, x, y, AllPlanes) && c.sync() == 0) out = to_capture(*img, rect);
        XShmDetach(d, &shm);
        c.sync();
      }
      shmdt(shm.shmaddr);
    }
    shmctl(shm.shmid, IPC_RMID, nullptr);
  }
  img->data = nullptr;
  XDestroyImage(img);
  return out;
}

std::expected<Capture, std::string> grab_root(Connection& c, int x, int y, unsigned w, unsigned h, Rect rect,
                                              const char* failure) {
  if (auto shm = grab_root_shm(c, x, y, w, h, rect)) return std::move(*shm);
  ImagePtr img(XGetImage(c.get(), c.root(), x, y, w, h, AllPlanes, ZPixmap));
  if (c.sync() != 0 || !img) return std::unexpected(std::string(failure));
  return to_capture(*img, rect);
}

bool compositing(Connection& c) {
  int ev = 0, err = 0;
  if (!XCompositeQueryExtension(c.get(), &ev, &err)) return false;
  std::string sel = fmt::format("_NET_WM_CM_S{}", c.screen());
  return XGetSelectionOwner(c.get(), c.atom(sel.c_str())) != None;
}

struct IntRect {
  int x, y;
  unsigned w, h;
};

// Whole pixels covering the rectangle, kept inside the root window.
std::optional<IntRect> pixels_of(Connection& c, Rect r) {
  Screen* s = DefaultScreenOfDisplay(c.get());
  double left = std::max(std::floor(r.x), 0.0), top = std::max(std::floor(r.y), 0.0);
  double right = std::min(std::ceil(r.x + r.width), static_cast<double>(WidthOfScreen(s)));
  double bottom = std::min(std::ceil(r.y + r.height), static_cast<double>(HeightOfScreen(s)));
  if (right <= left || bottom <= top) return std::nullopt;
  return IntRect{static_cast<int>(left), static_cast<int>(top), static_cast<unsigned>(right - left),
                 static_cast<unsigned>(bottom - top)};
}

}  // namespace

std::expected<Capture, std::string> capture_window(const WindowInfo& window) {
  if (window.bounds.width < 1 || window.bounds.height < 1)
    return std::unexpected(fmt::format("Окно «{}» свёрнуто или не имеет размера", window.app));
  auto no_image = [&] { return std::unexpected(fmt::format("Не удалось снять окно «{}»", window.app)); };
  Connection c;
  if (!c) return no_image();
  Window w = window.window_id;
  XWindowAttributes attrs;
  if (!c.answered(XGetWindowAttributes(c.get(), w, &attrs))) return no_image();
  if (attrs.width < 1 || attrs.height < 1)
    return std::unexpected(fmt::format("Окно «{}» свёрнуто или не имеет размера", window.app));
  int rx = 0, ry = 0;
  Window child = 0;
  XTranslateCoordinates(c.get(), w, c.root(), 0, 0, &rx, &ry, &child);
  if (c.take_error() != 0) return no_image();
  Rect now{static_cast<double>(rx), static_cast<double>(ry), static_cast<double>(attrs.width),
           static_cast<double>(attrs.height)};

  if (compositing(c)) {
    // The compositor keeps every top-level window's contents in a pixmap of its own.
    auto top = internal::top_level(c, w);
    if (!top) return no_image();
    int ox = 0, oy = 0;
    XTranslateCoordinates(c.get(), w, *top, 0, 0, &ox, &oy, &child);
    Pixmap pix = XCompositeNameWindowPixmap(c.get(), *top);
    if (c.sync() != 0 || pix == None) return no_image();
    XImage* raw = XGetImage(c.get(), pix, ox, oy, static_cast<unsigned>(attrs.width),
                            static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
    int err = c.sync();
    XFreePixmap(c.get(), pix);
    ImagePtr img(raw);
    if (err != 0 || !img) return no_image();
    return to_capture(*img, now);
  }
  auto px = pixels_of(c, now);
  if (!px) return no_image();
  return grab_root(c, px->x, px->y, px->w, px->h,
                   Rect{static_cast<double>(px->x), static_cast<double>(px->y), static_cast<double>(px->w),
                        static_cast<double>(px->h)},
                   fmt::format("Не удалось снять окно «{}»", window.app).c_str());
}

std::expected<Capture, std::string> capture_display(const DisplayInfo& display, std::optional<Rect> region) {
  Rect rect = display.bounds;
  if (region) {
    double left = std::max(region->x, display.bounds.x);
    double top = std::max(region->y, display.bounds.y);
    double right = std::min(region->x + region->width, display.bounds.x + display.bounds.width);
    double bottom = std::min(region->y + region->height, display.bounds.y + display.bounds.height);
    if (!(right > left) || !(bottom > top))
      return std::unexpected(
          fmt::format("Область {} не пересекается с дисплеем {}", rect_debug(*region), display.index));
    rect = Rect{left, top, right - left, bottom - top};
  }
  Connection c;
  if (!c) return std::unexpected(kNoScreenImage);
  auto px = pixels_of(c, rect);
  if (!px) return std::unexpected("Снимок пустой");
  return grab_root(c, px->x, px->y, px->w, px->h, rect, kNoScreenImage);
}

}  // namespace velora_platform::x11
