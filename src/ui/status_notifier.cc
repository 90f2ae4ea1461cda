/*
 * Serves a tray icon and its menu as D-Bus objects and tells tray hosts when they change. Creating
 * the object registers it on the bus, takes a bus name, starts watching for a host and then asks
 * that host to show the icon; the answer arrives later in a static callback, which reports to the
 * owner's handlers. Hosts read the icon, texts and menu from fields held here, so a change is
 * stored first and signalled afterwards. Clicks and menu openings travel the other way, from a bus
 * call through the entry lookup to the handlers.
 */
#include "ui/status_notifier.h"

#include <fmt/core.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "util/dbus/slot.h"
#include "util/dbus/writer.h"
#include "util/files.h"
#include "util/text.h"

namespace kelo {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Hosts learn this path from the item's Menu property, so the property, both menu interfaces and
// the menu signals have to share this constant.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
/// Kelo's own interface beside the menu: the menu id of each entry, for tools and tests that
/// find entries by id. Hosts never call it, and the menu's properties stay those hosts know.
constexpr const char* kMenuIdsInterface = "kelo.MenuIds";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
/// The dbusmenu protocol version this menu speaks.
constexpr std::uint32_t kMenuVersion = 3;
/// A tray host starting or ending: the owner of the watcher's name changes.
constexpr const char* kHostWatchRule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.kde.StatusNotifierWatcher'";

using dbus::Writer;

// Writes one a{sv} dictionary. With no properties it still writes an empty array, because the
// structures around it need the field to match their signature.
void write_properties(Writer& writer, const std::vector<MenuProperty>& properties) {
  writer.open('a', "{sv}");
  for (const auto& [name, property] : properties) {
    writer.open('e', "sv").append(name).value(property).close();
  }
  writer.close();
}

/// An icon as hosts take pixels: a(iiay), one image of ARGB words.
void write_pixmap(Writer& writer, const RgbaImage& argb) {
  writer.open('a', "(iiay)");
  // An image without pixels becomes an empty list of images, not one image of size zero.
  if (!argb.pixels.empty()) {
    writer.open('r', "iiay").append(argb.width).append(argb.height).bytes(argb.pixels).close();
  }
  writer.close();
}

// Moves alpha from the end of each pixel to its front: the bytes 10 20 30 255 become 255 10 20 30.
// That is an ARGB word in network byte order, which the tray protocol asks for on any machine.
RgbaImage to_argb(const RgbaImage& rgba) {
  RgbaImage argb{rgba.width, rgba.height, std::vector<std::uint8_t>(rgba.pixels.size())};
  // Stops before a pixel that is not complete: with 6 bytes only the first 4 are converted, and
  // the other 2 stay zero in the result.
  for (std::size_t at = 0; at + 3 < rgba.pixels.size(); at += 4) {
    argb.pixels[at] = rgba.pixels[at + 3];
    argb.pixels[at + 1] = rgba.pixels[at];
    argb.pixels[at + 2] = rgba.pixels[at + 1];
    argb.pixels[at + 3] = rgba.pixels[at + 2];
  }
  return argb;
}

// The protocol's words for the status. The Status property and the NewStatus signal both take them
// from here, so the two agree. The return after the switch covers a value outside the enumeration.
const char* status_text(TrayStatus status) {
  switch (status) {
    case TrayStatus::active:
      return "Active";
    case TrayStatus::needs_attention:
      return "NeedsAttention";
  }
  return "Active";
}

// Fills in the error and returns the negative errno that sd-bus derives from its name. A method
// handler can return that directly, and sd-bus then sends the error as the reply.
int unknown_entry(sd_bus_error* error, std::int32_t number) {
  return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS,
                           "The id %d does not refer to a menu item", number);
}

/// How much one call may ask for. A menu has a few dozen entries and hosts know about a dozen
/// property names: these bounds leave room for every honest host, while no caller can make the
/// tray build a reply of hundreds of megabytes, or spend minutes on one, answering nobody else.
constexpr std::size_t kMostEntriesPerCall = 1000;
constexpr std::size_t kMostPropertyNamesPerCall = 64;
/// Far below the message limits of sd-bus and of a bus daemon's defaults.
constexpr std::size_t kMostReplyBytes = std::size_t{8} * 1024 * 1024;

// `what` ends the sentence, so it has to be a plural noun: "A call may name at most 1000 menu
// items". The return value is used as that of unknown_entry is.
int too_many(sd_bus_error* error, const char* what, std::size_t most) {
  return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "A call may name at most %zu %s", most,
                           what);
}

/// Reads "as" of property names; refuses more than `kMostPropertyNamesPerCall` different ones.
int read_property_names(sd_bus_message* message, PropertyNames& names, sd_bus_error* error) {
  if (int entered = sd_bus_message_enter_container(message, 'a', "s"); entered < 0) {
    return entered;
  }
  const char* name = nullptr;
  int read = 0;
  while ((read = sd_bus_message_read_basic(message, 's', &name)) > 0) {
    names.emplace(name);
    // Checked after the insert, so 64 different names pass and the 65th fails the call.
    if (names.size() > kMostPropertyNamesPerCall) {
      return too_many(error, "property names", kMostPropertyNamesPerCall);
    }
  }
  // The loop ends both at the end of the array, with 0, and on a malformed message, with a
  // negative value. Only the first may go on to leave the container.
  if (read < 0) {
    return read;
  }
  return sd_bus_message_exit_container(message);
}

/// Reads "ai" of entry numbers, each once, in the order first named; refuses more than
/// `kMostEntriesPerCall` different ones.
int read_numbers(sd_bus_message* message, std::vector<std::int32_t>& numbers, sd_bus_error* error) {
  const void* data = nullptr;
  std::size_t size = 0;
  // The array is not copied: the pointer leads into the message and is good only while the message
  // lives. The size is in bytes, so 12 bytes are three numbers.
  int result = sd_bus_message_read_array(message, 'i', &data, &size);
  if (result < 0) {
    return result;
  }
  const auto* values = static_cast<const std::int32_t*>(data);
  std::set<std::int32_t> seen;
  for (std::size_t at = 0; at < size / sizeof(std::int32_t); ++at) {
    // The insert reports false for a number seen before, which is then dropped: 7, 3, 7 becomes 7,
    // 3. A repeated number therefore neither counts against the limit nor makes the reply longer.
    if (seen.insert(values[at]).second) {
      if (seen.size() > kMostEntriesPerCall) {
        return too_many(error, "menu items", kMostEntriesPerCall);
      }
      numbers.push_back(values[at]);
    }
  }
  return 0;
}

/// About the bytes `properties` take in a message: enough to keep a reply within bounds.
std::size_t wire_size(const std::vector<MenuProperty>& properties) {
  std::size_t size = 16;
  for (const auto& [name, value] : properties) {
    size += 16 + name.size();
    if (const auto* text = std::get_if<std::string>(&value)) {
      size += text->size();
    }
  }
  return size;
}

}  // namespace

// The registrations sd-bus holds for this object; giving one up stops its callback. The first four
// are made once in serve(), while the last two are replaced whenever the host is asked again.
struct StatusNotifier::Slots {
  dbus::Slot item;
  dbus::Slot menu;
  dbus::Slot menu_ids;
  dbus::Slot host_watch;
  dbus::Slot registration;
  dbus::Slot host_lookup;
};

/// The bus's entry points: each gets the StatusNotifier as its user data.
struct StatusNotifier::Calls {
  // The pointer is the `this` passed when the callback was registered, so the object must stay at
  // one address and outlive its slots.
  static StatusNotifier& self(void* data) { return *static_cast<StatusNotifier*>(data); }

  // One getter for the item's string properties, told apart by name. A name without a branch, such
  // as OverlayIconName or AttentionMovieName, gets the empty string, which is how the item says it
  // has none.
  static int string_property(sd_bus*, const char*, const char*, const char* property,
                             sd_bus_message* reply, void* data, sd_bus_error*) {
    StatusNotifier& tray = self(data);
    const std::string_view name(property);
    const char* value = "";
    if (name == "Category") {
      value = "ApplicationStatus";
    } else if (name == "Id") {
      value = "Kelo";
    } else if (name == "Title") {
      value = tray.title_.c_str();
    } else if (name == "Status") {
      value = status_text(tray.status_);
    } else if (name == "IconThemePath") {
      value = tray.icon_theme_path_.c_str();
    } else if (name == "IconName" || name == "AttentionIconName") {
      // Hosts show the attention icon while the item needs attention; Kelo's icon already
      // says what is wrong, so it is the same picture.
      value = tray.icon_name_.c_str();
    }
    return sd_bus_message_append(reply, "s", value);
  }

  // Zero tells the host that no window belongs to the item.
  static int window_id(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                       sd_bus_error*) {
    return sd_bus_message_append(reply, "i", 0);
  }

  // Answers for both IconPixmap and AttentionIconPixmap. The pixels were put into ARGB order by
  // set_icon(), so a read only copies them into the reply.
  static int icon_pixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                         void* data, sd_bus_error*) {
    Writer writer(reply);
    write_pixmap(writer, self(data).icon_argb_);
    return writer.status();
  }

  // A default image has no pixels, so the reply is an empty list of the right type.
  static int no_pixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                       sd_bus_error*) {
    Writer writer(reply);
    write_pixmap(writer, RgbaImage{});
    return writer.status();
  }

  // The tooltip carries the icon's name and pixels besides its two texts, which is why set_icon()
  // has to announce a new tooltip too.
  static int tool_tip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                      void* data, sd_bus_error*) {
    StatusNotifier& tray = self(data);
    Writer writer(reply);
    writer.open('r', "sa(iiay)ss").append(tray.icon_name_);
    write_pixmap(writer, tray.icon_argb_);
    return writer.append(tray.tooltip_title_).append(tray.tooltip_text_).close().status();
  }

  // True asks the host to open the menu on a plain click instead of calling Activate. sd-bus takes
  // a boolean as an int.
  static int item_is_menu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                          void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 1);
  }

  static int menu_path(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                       sd_bus_error*) {
    return sd_bus_message_append(reply, "o", kMenuPath);
  }

  /// Activate, SecondaryActivate and ContextMenu: the user clicked the icon.
  static int icon_clicked(sd_bus_message* call, void* data, sd_bus_error*) {
    // The click's coordinates are left unread, as nothing is drawn here: the host shows the menu,
    // and the owner only learns that it was asked for.
    self(data).handlers_.opened();
    return sd_bus_reply_method_return(call, "");
  }

  // Scrolling does nothing, but the empty reply spares the host an unknown-method error.
  static int scrolled(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "");
  }

  static int menu_property(sd_bus*, const char*, const char*, const char* property,
                           sd_bus_message* reply, void*, sd_bus_error*) {
    const std::string_view name(property);
    if (name == "Version") {
      return sd_bus_message_append(reply, "u", kMenuVersion);
    }
    if (name == "TextDirection") {
      return sd_bus_message_append(reply, "s", "ltr");
    }
    if (name == "Status") {
      return sd_bus_message_append(reply, "s", "normal");
    }
    // What remains is IconThemePath, a list of strings; the 0 is its element count, so the list is
    // empty.
    return sd_bus_message_append(reply, "as", 0);
  }

  // Writes an entry, its wanted properties and its children, each child wrapped in a variant as
  // the protocol's recursive type requires. Depth counts the levels below the entry: 0 writes
  // none, 1 writes the children with empty child lists of their own, and a negative depth is
  // handed down unchanged, so it never runs out. The child list is opened even when nothing goes
  // in, because the signature demands it.
  static void write_layout(Writer& writer, const ExportedMenu& menu, const ExportedEntry& entry,
                           std::int32_t depth, const PropertyNames& wanted) {
    writer.open('r', "ia{sv}av").append(entry.number);
    write_properties(writer, ExportedMenu::properties(entry, wanted));
    writer.open('a', "v");
    if (depth != 0) {
      for (std::int32_t number : entry.children) {
        if (const ExportedEntry* child = menu.find(number)) {
          writer.open('v', "(ia{sv}av)");
          write_layout(writer, menu, *child, depth < 0 ? depth : depth - 1, wanted);
          writer.close();
        }
      }
    }
    writer.close().close();
  }

  // Replies with the menu's revision and the tree below `parent`. The arguments must be read in
  // the order of the signature "iias": the two numbers first, then the names. An unknown parent
  // fails the call.
  static int get_layout(sd_bus_message* call, void* data, sd_bus_error* error) {
    StatusNotifier& tray = self(data);
    std::int32_t parent = 0;
    std::int32_t depth = 0;
    PropertyNames wanted;
    if (int read = sd_bus_message_read(call, "ii", &parent, &depth); read < 0) {
      return read;
    }
    if (int read = read_property_names(call, wanted, error); read < 0) {
      return read;
    }
    const ExportedEntry* entry = tray.menu_.find(parent);
    if (entry == nullptr) {
      return unknown_entry(error, parent);
    }
    sd_bus_message* reply = nullptr;
    if (int made = sd_bus_message_new_method_return(call, &reply); made < 0) {
      return made;
    }
    // Takes over the reference to the reply, so the early returns below release it as well.
    dbus::Message owned(reply);
    Writer writer(reply);
    writer.append(tray.menu_.revision());
    write_layout(writer, tray.menu_, *entry, depth, wanted);
    // Asked once after the whole tree is written, so this relies on the writer keeping an earlier
    // failure.
    if (writer.status() < 0) {
      return writer.status();
    }
    // Without a bus given, sd-bus sends on the one the message was made for. It takes its own
    // reference, so releasing `owned` afterwards does no harm.
    return sd_bus_send(nullptr, reply, nullptr);
  }

  // Returns the wanted properties of several entries at once. A number the menu does not have is
  // left out of the reply instead of failing the call, unlike in get_layout and get_property.
  static int get_group_properties(sd_bus_message* call, void* data, sd_bus_error* error) {
    StatusNotifier& tray = self(data);
    std::vector<std::int32_t> numbers;
    PropertyNames wanted;
    if (int read = read_numbers(call, numbers, error); read < 0) {
      return read;
    }
    if (int read = read_property_names(call, wanted, error); read < 0) {
      return read;
    }
    sd_bus_message* reply = nullptr;
    if (int made = sd_bus_message_new_method_return(call, &reply); made < 0) {
      return made;
    }
    dbus::Message owned(reply);
    Writer writer(reply);
    writer.open('a', "(ia{sv})");
    std::size_t reply_size = 0;
    for (std::int32_t number : numbers) {
      if (const ExportedEntry* entry = tray.menu_.find(number)) {
        const auto properties = ExportedMenu::properties(*entry, wanted);
        reply_size += wire_size(properties);
        // Checked before the entry is written, so the reply stops growing at the limit. With
        // labels of 10,000 bytes as the only property, an entry counts 16 + 16 + 5 + 10,000 =
        // 10,037, and the 836th takes the sum past 8,388,608. The half-built reply is then dropped
        // and the error goes out in its place.
        if (reply_size > kMostReplyBytes) {
          return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS,
                                   "The properties of these menu items are too large for one "
                                   "reply; ask for fewer at a time");
        }
        writer.open('r', "ia{sv}").append(number);
        write_properties(writer, properties);
        writer.close();
      }
    }
    writer.close();
    if (writer.status() < 0) {
      return writer.status();
    }
    return sd_bus_send(nullptr, reply, nullptr);
  }

  static int get_property(sd_bus_message* call, void* data, sd_bus_error* error) {
    StatusNotifier& tray = self(data);
    std::int32_t number = 0;
    const char* name = nullptr;
    if (int read = sd_bus_message_read(call, "is", &number, &name); read < 0) {
      return read;
    }
    const ExportedEntry* entry = tray.menu_.find(number);
    if (entry == nullptr) {
      return unknown_entry(error, number);
    }
    // Asks for this one name, so an empty result means that the entry does not have it. The test
    // below must come before front(), which needs an element.
    const auto found = ExportedMenu::properties(*entry, {name});
    if (found.empty()) {
      return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS,
                               "The menu item %d has no property %s", number, name);
    }
    sd_bus_message* reply = nullptr;
    if (int made = sd_bus_message_new_method_return(call, &reply); made < 0) {
      return made;
    }
    dbus::Message owned(reply);
    if (Writer writer(reply); writer.value(found.front().second).status() < 0) {
      return writer.status();
    }
    return sd_bus_send(nullptr, reply, nullptr);
  }

  // Pairs each entry's number with its menu id, so that a tool can find the number to use in the
  // other calls. The id goes through bus_safe_text because a D-Bus string must be valid UTF-8.
  static int get_ids(sd_bus_message* call, void* data, sd_bus_error*) {
    StatusNotifier& tray = self(data);
    sd_bus_message* reply = nullptr;
    if (int made = sd_bus_message_new_method_return(call, &reply); made < 0) {
      return made;
    }
    dbus::Message owned(reply);
    Writer writer(reply);
    writer.open('a', "(is)");
    for (const auto& [number, id] : tray.menu_.ids()) {
      writer.open('r', "is").append(number).append(dbus::bus_safe_text(id)).close();
    }
    if (writer.close().status() < 0) {
      return writer.status();
    }
    return sd_bus_send(nullptr, reply, nullptr);
  }

  /// What a host reports of one entry: a click, or the menu (or one of its submenus) opening
  /// or closing. False when the menu shown has no such entry.
  static bool handle_event(StatusNotifier& tray, std::int32_t number, std::string_view name) {
    const ExportedEntry* entry = tray.menu_.find(number);
    if (entry == nullptr) {
      return false;
    }
    // The entry must not be used after this line: a handler may change the menu, and the pointer
    // leads into it. If an event sets more than one of the three, opened is reported first and
    // closed last.
    const MenuHostEvent event = read_host_event(*entry, name);
    if (event.opened) {
      tray.handlers_.opened();
    }
    if (event.clicked) {
      // A check entry's mark is the engine's to set: its next view says whether it changed.
      tray.handlers_.clicked(*event.clicked);
    }
    if (event.closed) {
      tray.handlers_.closed();
    }
    return true;
  }

  // Handles a single event. Only the number and the name of the four arguments are read; the
  // event's data and timestamp play no part.
  static int event(sd_bus_message* call, void* data, sd_bus_error* error) {
    std::int32_t number = 0;
    const char* name = nullptr;
    if (int read = sd_bus_message_read(call, "is", &number, &name); read < 0) {
      return read;
    }
    // The handler may change the menu, so the name is copied before it runs.
    const std::string event_name(name);
    if (!handle_event(self(data), number, event_name)) {
      return unknown_entry(error, number);
    }
    return sd_bus_reply_method_return(call, "");
  }

  // Reads the whole group before handling any of it, so a malformed call or one with too many
  // events has no effect at all. The names are copied into strings for the second pass, which
  // looks up each entry just before its event is handled and so sees changes made by an earlier
  // handler.
  static int event_group(sd_bus_message* call, void* data, sd_bus_error* error) {
    StatusNotifier& tray = self(data);
    struct Event {
      std::int32_t number;
      std::string name;
    };
    std::vector<Event> events;
    if (int entered = sd_bus_message_enter_container(call, 'a', "(isvu)"); entered < 0) {
      return entered;
    }
    while (true) {
      int entered = sd_bus_message_enter_container(call, 'r', "isvu");
      if (entered < 0) {
        return entered;
      }
      if (entered == 0) {
        break;
      }
      // Tested before the event is added, so 1000 events pass and the 1001st is refused.
      if (events.size() == kMostEntriesPerCall) {
        return too_many(error, "events", kMostEntriesPerCall);
      }
      std::int32_t number = 0;
      const char* name = nullptr;
      if (int read = sd_bus_message_read(call, "is", &number, &name); read < 0) {
        return read;
      }
      events.push_back({number, name});
      // The data and the timestamp are not needed, but sd-bus refuses to leave a structure that
      // has not been read to its end.
      if (int skipped = sd_bus_message_skip(call, "vu"); skipped < 0) {
        return skipped;
      }
      if (int left = sd_bus_message_exit_container(call); left < 0) {
        return left;
      }
    }
    std::vector<std::int32_t> unknown;
    for (const Event& event : events) {
      if (!handle_event(tray, event.number, event.name)) {
        unknown.push_back(event.number);
      }
    }
    // Fails only when not one event found its entry. If 5 exists and 99 does not, events for both
    // give a reply listing 99, while an event for 99 alone gives an error. An empty group succeeds
    // with an empty list.
    if (!events.empty() && unknown.size() == events.size()) {
      return unknown_entry(error, unknown.front());
    }
    sd_bus_message* reply = nullptr;
    if (int made = sd_bus_message_new_method_return(call, &reply); made < 0) {
      return made;
    }
    dbus::Message owned(reply);
    if (int appended = sd_bus_message_append_array(reply, 'i', unknown.data(),
                                                   unknown.size() * sizeof(std::int32_t));
        appended < 0) {
      return appended;
    }
    return sd_bus_send(nullptr, reply, nullptr);
  }

  // Reports the menu as opened, but only once the entry is known to exist. A click on the icon
  // reports the same, so the owner may hear opened() more than once for one showing.
  static int about_to_show(sd_bus_message* call, void* data, sd_bus_error* error) {
    StatusNotifier& tray = self(data);
    std::int32_t number = 0;
    if (int read = sd_bus_message_read(call, "i", &number); read < 0) {
      return read;
    }
    if (tray.menu_.find(number) == nullptr) {
      return unknown_entry(error, number);
    }
    tray.handlers_.opened();
    // The menu is always up to date: nothing for the host to fetch first.
    return sd_bus_reply_method_return(call, "b", 0);
  }

  static int about_to_show_group(sd_bus_message* call, void* data, sd_bus_error* error) {
    StatusNotifier& tray = self(data);
    std::vector<std::int32_t> numbers;
    if (int read = read_numbers(call, numbers, error); read < 0) {
      return read;
    }
    std::vector<std::int32_t> unknown;
    for (std::int32_t number : numbers) {
      if (tray.menu_.find(number) == nullptr) {
        unknown.push_back(number);
      }
    }
    // Fewer unknown numbers than numbers means that at least one entry exists. An empty call
    // compares 0 with 0 and reports nothing. The handler runs once for the group, after the
    // lookups, so a menu it changes cannot affect them.
    if (unknown.size() < numbers.size()) {
      tray.handlers_.opened();
    }
    // The reply is two lists: entries to fetch again, then numbers not found. Even when no number
    // was found this is a normal reply, whereas event_group returns an error then.
    sd_bus_message* reply = nullptr;
    if (int made = sd_bus_message_new_method_return(call, &reply); made < 0) {
      return made;
    }
    dbus::Message owned(reply);
    // Nothing to fetch first: the menu is always up to date.
    if (int appended = sd_bus_message_append(reply, "ai", 0); appended < 0) {
      return appended;
    }
    if (int appended = sd_bus_message_append_array(reply, 'i', unknown.data(),
                                                   unknown.size() * sizeof(std::int32_t));
        appended < 0) {
      return appended;
    }
    return sd_bus_send(nullptr, reply, nullptr);
  }

  static int host_changed(sd_bus_message* signal, void* data, sd_bus_error*) {
    StatusNotifier& tray = self(data);
    // The match names the watcher already; only its new owner matters.
    const char* new_owner = nullptr;
    if (sd_bus_message_skip(signal, "ss") < 0 || sd_bus_message_read(signal, "s", &new_owner) < 0) {
      return 0;
    }
    // The signal carries the name, its old owner and its new owner, and an empty new owner means
    // that the name was given up. A direct change from one owner to another also registers again,
    // since the new host knows nothing of this item.
    if (new_owner != nullptr && *new_owner != '\0') {
      tray.register_with_host();
    } else {
      tray.handlers_.no_host();
    }
    return 0;
  }

  static int registered(sd_bus_message* reply, void* data, sd_bus_error*) {
    StatusNotifier& tray = self(data);
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    if (error == nullptr) {
      // The sender is the unique name of the connection that answered, such as ":1.42", so the
      // lookup concerns that process even if the watcher's name moves on meanwhile.
      tray.find_host(sd_bus_message_get_sender(reply));
      return 0;
    }
    // These errors mean that nobody offers the watcher, which is no refusal: host_changed
    // registers again when one appears. Any other error comes from a failed or rejected request
    // and is passed on with its message, or with its name when it has none.
    if (sd_bus_error_has_names(error, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER,
                               SD_BUS_ERROR_UNKNOWN_OBJECT, SD_BUS_ERROR_UNKNOWN_METHOD)) {
      tray.handlers_.no_host();
    } else {
      tray.handlers_.refused(error->message != nullptr ? error->message : error->name);
    }
    return 0;
  }

  // Ends the registration that find_host() carried on. The icon is already accepted by now, so
  // shown() is called whatever happens here; if the lookup fails or the process is gone, the name
  // is just empty.
  static int host_found(sd_bus_message* reply, void* data, sd_bus_error*) {
    StatusNotifier& tray = self(data);
    std::uint32_t pid = 0;
    std::string name;
    if (sd_bus_message_get_error(reply) == nullptr && sd_bus_message_read(reply, "u", &pid) > 0 &&
        pid > 0) {
      // The process name, as ps shows it: "xfce4-panel", "lxqt-panel", "gnome-shell".
      auto comm = read_file(fmt::format("/proc/{}/comm", pid), 64);
      if (comm) {
        // The kernel ends comm with a newline, which trim removes. A process can choose its own
        // name, so it is made fit for the bus like other outside text.
        name = dbus::bus_safe_text(std::string(trim(*comm)));
      }
    }
    tray.handlers_.shown(std::move(name));
    return 0;
  }

  // The table is static because sd-bus keeps a pointer to it for as long as the object is
  // registered. CONST marks values that stay the same for the object's life, which lets clients
  // cache them, so a property that starts to change must lose the flag. A type string here has to
  // match what its getter or handler reads and writes.
  static const sd_bus_vtable* item_vtable() {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Category", "s", string_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Id", "s", string_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        // These change with New* signals, which is how hosts learn of it, not PropertiesChanged.
        SD_BUS_PROPERTY("Title", "s", string_property, 0, 0),
        SD_BUS_PROPERTY("Status", "s", string_property, 0, 0),
        SD_BUS_PROPERTY("WindowId", "i", window_id, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconThemePath", "s", string_property, 0, 0),
        SD_BUS_PROPERTY("IconName", "s", string_property, 0, 0),
        SD_BUS_PROPERTY("IconPixmap", "a(iiay)", icon_pixmap, 0, 0),
        SD_BUS_PROPERTY("OverlayIconName", "s", string_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", no_pixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("AttentionIconName", "s", string_property, 0, 0),
        SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", icon_pixmap, 0, 0),
        SD_BUS_PROPERTY("AttentionMovieName", "s", string_property, 0,
                        SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", tool_tip, 0, 0),
        SD_BUS_PROPERTY("ItemIsMenu", "b", item_is_menu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Menu", "o", menu_path, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD("ContextMenu", "ii", "", icon_clicked, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Activate", "ii", "", icon_clicked, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("SecondaryActivate", "ii", "", icon_clicked, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Scroll", "is", "", scrolled, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("NewTitle", "", 0),
        SD_BUS_SIGNAL("NewIcon", "", 0),
        SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
        SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
        SD_BUS_SIGNAL("NewToolTip", "", 0),
        SD_BUS_SIGNAL("NewStatus", "s", 0),
        SD_BUS_VTABLE_END,
    };
    return vtable;
  }

  // Static for the same reason as the item's table. Handlers read their arguments by these
  // signatures: changing "isvu" here, for example, means changing the reads in event as well.
  static const sd_bus_vtable* menu_vtable() {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Version", "u", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("TextDirection", "s", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Status", "s", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconThemePath", "as", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", get_layout, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", get_group_properties,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetProperty", "is", "v", get_property, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Event", "isvu", "", event, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", event_group, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("AboutToShow", "i", "b", about_to_show, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", about_to_show_group,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
        SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
        SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
        SD_BUS_VTABLE_END,
    };
    return vtable;
  }

  static const sd_bus_vtable* menu_ids_vtable() {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("GetIds", "", "a(is)", get_ids, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    return vtable;
  }
};

// Builds the object on the heap, where its address stays fixed for the callbacks, and then serves
// it. If serving fails, the object is destroyed on return, and the registrations made so far go
// with it. The handlers must be ready before this call: refused() can run inside it when the
// request to the host cannot be sent.
[[nodiscard]] Result<std::unique_ptr<StatusNotifier>> StatusNotifier::create(dbus::Bus bus,
                                                                             std::string_view title,
                                                                             const MenuModel& menu,
                                                                             Handlers handlers) {
  std::unique_ptr<StatusNotifier> tray(
      new StatusNotifier(std::move(bus), title, std::move(handlers)));
  if (auto served = tray->serve(menu); !served) {
    return fail(served.error());
  }
  return tray;
}

// The bus name contains the process id, so process 4321 takes org.kde.StatusNotifierItem-4321-1
// and two processes do not collide. The tooltip's title starts as a copy of title_, which
// therefore has to be declared before it, as members are initialised in the order of their
// declaration.
StatusNotifier::StatusNotifier(dbus::Bus bus, std::string_view title, Handlers handlers)
    : bus_(std::move(bus)),
      handlers_(std::move(handlers)),
      name_(fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid())),
      title_(dbus::bus_safe_text(title)),
      tooltip_title_(title_),
      slots_(std::make_unique<Slots>()) {}

StatusNotifier::~StatusNotifier() {
  // The slots go first: no call may reach a half-destroyed item.
  slots_.reset();
}

[[nodiscard]] Result<void> StatusNotifier::serve(const MenuModel& menu) {
  // The menu is filled before its object is registered, so the first host to ask finds the
  // entries.
  menu_.replace(menu);
  sd_bus* bus = bus_.get();
  sd_bus_slot* item = nullptr;
  if (int error = sd_bus_add_object_vtable(bus, &item, kItemPath, kItemInterface,
                                           Calls::item_vtable(), this);
      error < 0) {
    // sd-bus returns errno values negated, hence the change of sign here and in the errors below.
    return fail(Error::from_errno("serve the tray icon", -error));
  }
  slots_->item = dbus::Slot(item);
  sd_bus_slot* menu_object = nullptr;
  if (int error = sd_bus_add_object_vtable(bus, &menu_object, kMenuPath, kMenuInterface,
                                           Calls::menu_vtable(), this);
      error < 0) {
    return fail(Error::from_errno("serve the tray menu", -error));
  }
  slots_->menu = dbus::Slot(menu_object);
  sd_bus_slot* menu_ids = nullptr;
  if (int error = sd_bus_add_object_vtable(bus, &menu_ids, kMenuPath, kMenuIdsInterface,
                                           Calls::menu_ids_vtable(), this);
      error < 0) {
    return fail(Error::from_errno("serve the tray menu's ids", -error));
  }
  slots_->menu_ids = dbus::Slot(menu_ids);
  // Taken after the objects are in place, so whoever finds the name can already read the icon and
  // menu. Without flags the request neither queues nor replaces an owner: if the name is taken, it
  // fails at once.
  if (int error = sd_bus_request_name(bus, name_.c_str(), 0); error < 0) {
    return fail(Error::from_errno(fmt::format("take the bus name {}", name_), -error));
  }
  // Watched before the first registration, so a host that starts in between is not missed.
  sd_bus_slot* host_watch = nullptr;
  if (int error = sd_bus_add_match(bus, &host_watch, kHostWatchRule, Calls::host_changed, this);
      error < 0) {
    return fail(Error::from_errno("watch for the tray host", -error));
  }
  slots_->host_watch = dbus::Slot(host_watch);
  // Only sends the request. Success from serve() thus means that the icon is on offer; whether a
  // host shows it comes later through the handlers.
  register_with_host();
  return {};
}

// Asks the watcher to show this item; runs once at the start and again whenever the watcher's name
// gets a new owner. Dropping the old slot first cancels a call still waiting for its answer, so a
// late reply from an earlier host is not reported.
void StatusNotifier::register_with_host() {
  slots_->registration.reset();
  sd_bus_slot* registration = nullptr;
  const int sent = sd_bus_call_method_async(bus_.get(), &registration, kWatcherName, kWatcherPath,
                                            kWatcherInterface, "RegisterStatusNotifierItem",
                                            Calls::registered, this, "s", name_.c_str());
  slots_->registration = dbus::Slot(registration);
  // With nothing sent, registered() will not run, so the failure is reported from here.
  if (sent < 0) {
    handlers_.refused(Error::from_errno("ask the tray host to show the icon", -sent).message);
  }
}

// Asks the bus daemon for the process id behind `owner`, which host_found turns into a name. An
// older lookup is cancelled first, so its answer cannot name the wrong host.
void StatusNotifier::find_host(const char* owner) {
  slots_->host_lookup.reset();
  sd_bus_slot* lookup = nullptr;
  if (owner == nullptr ||
      sd_bus_call_method_async(bus_.get(), &lookup, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                               Calls::host_found, this, "s", owner) < 0) {
    // The host has accepted the icon even though its process cannot be looked up, so shown() is
    // still called, with an empty name.
    handlers_.shown(std::string());
    return;
  }
  slots_->host_lookup = dbus::Slot(lookup);
}

// Sends a signal without arguments. It only says that something changed and the host reads the
// property afterwards, so the fields have to be set before this is called.
void StatusNotifier::emit_item_signal(const char* member) {
  // A signal that cannot be sent is lost; the next change sends the current state again.
  (void)sd_bus_emit_signal(bus_.get(), kItemPath, kItemInterface, member, "");
}

// One picture serves as icon, attention icon and part of the tooltip, so a change takes three
// signals. They are sent even when the new icon equals the old one; a caller that wants to avoid
// that has to compare first.
void StatusNotifier::set_icon(std::string theme_path, std::string name, const RgbaImage& image) {
  icon_theme_path_ = std::move(theme_path);
  icon_name_ = std::move(name);
  icon_argb_ = to_argb(image);
  emit_item_signal("NewIcon");
  emit_item_signal("NewAttentionIcon");
  emit_item_signal("NewToolTip");
}

void StatusNotifier::set_text(const TrayText& text) {
  std::string title = dbus::bus_safe_text(text.title);
  std::string tooltip_title = dbus::bus_safe_text(text.tooltip_title);
  std::string tooltip_text = dbus::bus_safe_text(text.tooltip_text);
  // Compared before the moves below overwrite the old texts, and in the form that is stored.
  // Comparing the raw text would report a change on each call whenever bus_safe_text had altered
  // something.
  const bool new_title = title != title_;
  const bool new_tooltip = tooltip_title != tooltip_title_ || tooltip_text != tooltip_text_;
  title_ = std::move(title);
  tooltip_title_ = std::move(tooltip_title);
  tooltip_text_ = std::move(tooltip_text);
  if (new_title) {
    emit_item_signal("NewTitle");
  }
  if (new_tooltip) {
    emit_item_signal("NewToolTip");
  }
}

// NewStatus carries the new word itself, unlike the other item signals. An unchanged status sends
// nothing.
void StatusNotifier::set_status(TrayStatus status) {
  if (status == status_) {
    return;
  }
  status_ = status;
  (void)sd_bus_emit_signal(bus_.get(), kItemPath, kItemInterface, "NewStatus", "s",
                           status_text(status_));
}

// For a menu whose structure may differ. The new menu is stored first, so the signal carries its
// revision; parent 0 is the root, which tells hosts to fetch the whole tree again.
void StatusNotifier::replace_menu(const MenuModel& model) {
  menu_.replace(model);
  (void)sd_bus_emit_signal(bus_.get(), kMenuPath, kMenuInterface, "LayoutUpdated", "ui",
                           menu_.revision(), std::int32_t{0});
}

// Stores the new model and signals just the properties that differ, so hosts need not fetch the
// layout again. The signal holds two lists: entries with new values, then entries with the names
// of properties that are gone. An entry 4 with a new label and no icon any more appears in both.
void StatusNotifier::update_menu(const MenuModel& model) {
  const std::vector<MenuPropertyUpdate> updates = menu_.update(model);
  if (updates.empty()) {
    return;
  }
  sd_bus_message* signal = nullptr;
  if (sd_bus_message_new_signal(bus_.get(), &signal, kMenuPath, kMenuInterface,
                                "ItemsPropertiesUpdated") < 0) {
    // The signal is lost, but the menu already holds the new values, so a host that reads it later
    // gets them.
    return;
  }
  dbus::Message owned(signal);
  Writer writer(signal);
  writer.open('a', "(ia{sv})");
  for (const MenuPropertyUpdate& update : updates) {
    if (!update.changed.empty()) {
      writer.open('r', "ia{sv}").append(update.number);
      write_properties(writer, update.changed);
      writer.close();
    }
  }
  writer.close().open('a', "(ias)");
  for (const MenuPropertyUpdate& update : updates) {
    if (!update.removed.empty()) {
      writer.open('r', "ias").append(update.number).open('a', "s");
      for (const std::string& name : update.removed) {
        writer.append(name);
      }
      // Closes the list of names and then the entry's structure, the reverse of the order in which
      // they were opened.
      writer.close().close();
    }
  }
  writer.close();
  // A signal that could not be written in full is dropped, as its body would not match its
  // signature.
  if (writer.status() >= 0) {
    (void)sd_bus_send(bus_.get(), signal, nullptr);
  }
}

}  // namespace kelo
