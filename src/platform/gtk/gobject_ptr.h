#pragma once

#include <memory>

#include <glib-object.h>

namespace nuvari {

// Owns one GObject reference.
struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace nuvari
