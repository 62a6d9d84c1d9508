// The browser's window on X11, through XCB: its errors come back as values of each request, so nothing here
// needs Xlib's one process-wide error handler (which the capture code keeps for itself).
#include "platform/window.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace vp::platform {
namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T> using Reply = std::unique_ptr<T, FreeDeleter>;

struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
  return r ? r->atom : XCB_ATOM_NONE;
}

// The 32-bit items of a window's property (at most `limit`), empty when it is missing.
std::vector<std::uint32_t> cardinals(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property,
                                     xcb_atom_t type, std::uint32_t limit) {
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, limit), nullptr));
  if (!r || r->format != 32 || r->type != type)
    return {};
  auto* items = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
  return std::vector<std::uint32_t>(items, items + xcb_get_property_value_length(r.get()) / 4);
}

// WM_SIZE_HINTS: 18 items; the flags first, the minimum width and height at 5 and 6 (ICCCM 4.1.2.3).
constexpr std::size_t SIZE_HINTS_ITEMS = 18;
constexpr std::uint32_t MIN_SIZE_FLAG = 1u << 4;

} // namespace

std::optional<std::string> setWindowMinimumSize(long processId, int width, int height) {
  int screenNumber = 0;
  std::unique_ptr<xcb_connection_t, ConnectionCloser> c(xcb_connect(nullptr, &screenNumber));
  if (xcb_connection_has_error(c.get()))
    return std::string("não deu para falar com a tela do X");
  xcb_atom_t pidAtom = atom(c.get(), "_NET_WM_PID");
  xcb_atom_t clientList = atom(c.get(), "_NET_CLIENT_LIST");

  int changed = 0;
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get())); it.rem; xcb_screen_next(&it)) {
    xcb_window_t root = it.data->root;
    // With a window manager the program's windows sit inside its frames and it lists them; without one they
    // are the root's own children.
    std::vector<xcb_window_t> windows;
    for (auto w : cardinals(c.get(), root, clientList, XCB_ATOM_WINDOW, 65536))
      windows.push_back(w);
    if (windows.empty()) {
      Reply<xcb_query_tree_reply_t> tree(
          xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), root), nullptr));
      if (tree) {
        auto* kids = xcb_query_tree_children(tree.get());
        windows.assign(kids, kids + xcb_query_tree_children_length(tree.get()));
      }
    }
    for (xcb_window_t w : windows) {
      auto pid = cardinals(c.get(), w, pidAtom, XCB_ATOM_CARDINAL, 1);
      if (pid.size() != 1 || static_cast<long>(pid[0]) != processId)
        continue;
      Reply<xcb_get_window_attributes_reply_t> attributes(
          xcb_get_window_attributes_reply(c.get(), xcb_get_window_attributes(c.get(), w), nullptr));
      if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
        continue;
      // The program's own hints stay; only the minimum is added.
      std::array<std::uint32_t, SIZE_HINTS_ITEMS> hints{};
      auto current =
          cardinals(c.get(), w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, SIZE_HINTS_ITEMS);
      std::copy_n(current.begin(), std::min(current.size(), hints.size()), hints.begin());
      hints[0] |= MIN_SIZE_FLAG;
      hints[5] = static_cast<std::uint32_t>(width);
      hints[6] = static_cast<std::uint32_t>(height);
      auto cookie = xcb_change_property_checked(c.get(), XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS,
                                                XCB_ATOM_WM_SIZE_HINTS, 32, SIZE_HINTS_ITEMS, hints.data());
      Reply<xcb_generic_error_t> error(xcb_request_check(c.get(), cookie));
      if (!error)
        ++changed;
    }
  }
  if (changed == 0)
    return std::string("a janela do navegador ainda não está na tela");
  return std::nullopt;
}

} // namespace vp::platform
