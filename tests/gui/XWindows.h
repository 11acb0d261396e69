/*
 * Wraps one xcb connection to drive the top-level windows of an X display that has no window
 * manager. FindMapped lists the root window's direct children and returns the first that is
 * viewable and whose title, read from _NET_WM_NAME or else WM_NAME, starts with the prefix.
 * RequestClose sends that window a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW, the
 * message a title bar's close button would send. Each reply is released with std::free, and the
 * connection is closed with xcb_disconnect when the object is destroyed.
 */
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace brivanta::test {

// What a desktop user does to the top-level windows of an X display without
// a window manager (a private Xvfb): find one by its title, and ask it to
// close as the title bar's close button would (WM_DELETE_WINDOW).
class XWindows {
  public:
    explicit XWindows(const std::string& display)
        : connection_(xcb_connect(display.c_str(), nullptr), xcb_disconnect) {}

    // xcb_connect returns a connection in an error state rather than null when it fails, so this
    // is the check to make before using any other member.
    bool Connected() const { return xcb_connection_has_error(connection_.get()) == 0; }

    // A mapped top-level window whose title starts with prefix; 0 when none.
    xcb_window_t FindMapped(const std::string& prefix) {
        xcb_connection_t* c = connection_.get();
        // Only the first screen's root is used, and only its direct children are searched; without
        // a window manager these are the programs' own top-level windows, not frames around them.
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
            xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr), std::free);
        if (!tree) {
            return 0;
        }
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            // rfind(prefix, 0) == 0 is a starts-with test, so an empty prefix matches the first
            // viewable window.
            if (Mapped(children[i]) && Title(children[i]).rfind(prefix, 0) == 0) {
                return children[i];
            }
        }
        return 0;
    }

    void RequestClose(xcb_window_t window) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = Atom("WM_PROTOCOLS");
        event.data.data32[0] = Atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        // With propagation off and an empty event mask, the event goes to the client that created
        // the window.
        xcb_send_event(connection_.get(), 0, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&event));
        // xcb buffers requests, so the flush is what actually sends the message before the call
        // returns.
        xcb_flush(connection_.get());
    }

  private:
    xcb_atom_t Atom(const char* name) {
        xcb_connection_t* c = connection_.get();
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr),
            std::free);
        // only_if_exists is 0, so the server creates the atom if needed; a failed reply yields
        // XCB_ATOM_NONE.
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    bool Mapped(xcb_window_t window) {
        xcb_connection_t* c = connection_.get();
        std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr),
            std::free);
        return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    std::string Title(xcb_window_t window) {
        xcb_connection_t* c = connection_.get();
        // _NET_WM_NAME is tried first; WM_NAME is used only when that property is absent or empty.
        for (const xcb_atom_t property : {Atom("_NET_WM_NAME"), xcb_atom_t{XCB_ATOM_WM_NAME}}) {
            // The length argument counts 32-bit units, so at most 1024 bytes of a title are read.
            std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
                xcb_get_property_reply(
                    c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
                    nullptr),
                std::free);
            if (reply && xcb_get_property_value_length(reply.get()) > 0) {
                return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                                   xcb_get_property_value_length(reply.get()));
            }
        }
        return {};
    }

    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection_;
};

}  // namespace brivanta::test
