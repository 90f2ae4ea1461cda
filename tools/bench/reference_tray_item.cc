// The reference for kelo-app's memory: the least a program that shows a tray icon holds. It
// connects to the session bus with sd-bus, serves one StatusNotifierItem object with fixed
// properties, registers it with the tray host and then only answers the bus. It says "ready"
// once registered and runs until it is killed.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

int string_property(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/,
                    const char* property, sd_bus_message* reply, void* /*data*/,
                    sd_bus_error* /*error*/) {
  const std::string name = property;
  const char* value = name == "Category"   ? "ApplicationStatus"
                      : name == "Id"       ? "reference-tray-item"
                      : name == "Title"    ? "Reference"
                      : name == "Status"   ? "Active"
                      : name == "IconName" ? "computer"
                                           : "";
  return sd_bus_message_append(reply, "s", value);
}

int no_menu(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/,
            const char* /*property*/, sd_bus_message* reply, void* /*data*/,
            sd_bus_error* /*error*/) {
  return sd_bus_message_append(reply, "o", "/");
}

int ignore_call(sd_bus_message* message, void* /*data*/, sd_bus_error* /*error*/) {
  return sd_bus_reply_method_return(message, "");
}

const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", string_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", string_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", string_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", string_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", string_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", no_menu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", ignore_call, 0),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", ignore_call, 0),
    SD_BUS_VTABLE_END};

}  // namespace

int main() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) {
    std::fputs("no session bus\n", stderr);
    return 1;
  }
  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  sd_bus_slot* slot = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  if (sd_bus_add_object_vtable(bus, &slot, kItemPath, kItemInterface, kItemVtable, nullptr) < 0 ||
      sd_bus_request_name(bus, name.c_str(), 0) < 0 ||
      sd_bus_call_method(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                         "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem", &error,
                         nullptr, "s", name.c_str()) < 0) {
    std::fprintf(stderr, "could not register the tray item: %s\n",
                 error.message != nullptr ? error.message : "bus error");
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  while (true) {
    const int processed = sd_bus_process(bus, nullptr);
    if (processed < 0) {
      return 1;
    }
    if (processed == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) {
      return 1;
    }
  }
}
