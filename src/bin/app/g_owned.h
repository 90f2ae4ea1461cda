#pragma once

#include <glib-object.h>
#include <gtk/gtk.h>

#include <utility>

namespace kelo {

/// Owns one reference to (or the whole of) a GLib value and gives it up with `Release` exactly
/// once: when destroyed, reset or assigned over. Move-only. What is handed to a GTK container
/// or to a GObject's data belongs to that and is never put in here.
template <typename T, auto Release>
class GOwned {
 public:
  GOwned() = default;
  /// Takes over a reference the caller owns (a full reference, or one already sunk).
  explicit GOwned(T* pointer) : pointer_(pointer) {}
  ~GOwned() { reset(); }

  GOwned(GOwned&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  GOwned& operator=(GOwned&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.pointer_, nullptr));
    }
    return *this;
  }
  GOwned(const GOwned&) = delete;
  GOwned& operator=(const GOwned&) = delete;

  T* get() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

  /// Releases what is held, then holds `pointer`.
  void reset(T* pointer = nullptr) {
    T* old = std::exchange(pointer_, pointer);
    if (old != nullptr) {
      Release(old);
    }
  }

  /// For out-parameters such as `GError**`: releases what is held and lets the callee fill
  /// the empty owner.
  T** out() {
    reset();
    return &pointer_;
  }

 private:
  T* pointer_ = nullptr;
};

template <typename T>
using GObjectPtr = GOwned<T, g_object_unref>;
using GErrorPtr = GOwned<GError, g_error_free>;
/// A list whose elements the list does not own (as `gtk_container_get_children` returns).
using GListPtr = GOwned<GList, g_list_free>;

/// Destroys a widget, so that GTK drops every link to it, then lets go of the sunk reference.
inline void destroy_and_unref(GtkWidget* widget) {
  gtk_widget_destroy(widget);
  g_object_unref(widget);
}

/// A top-level widget such as a menu: GTK never sinks those, so the owner holds the reference
/// taken with `g_object_ref_sink` and destroys the widget when it lets go.
using WidgetPtr = GOwned<GtkWidget, destroy_and_unref>;

}  // namespace kelo
