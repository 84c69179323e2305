// pango starts two threads for each font pattern it matches ("[pango] FcFontSetMatch" and
// "[pango] FcFontSetSort"), in every job that draws text. A worker starts no thread once it is
// sandboxed (its filter refuses them), so those two run their work in the calling thread: the
// caller waits for the match anyway, and an icon matches a few patterns at most. Every other
// thread a library asks glib for is started as glib starts it.
#include <dlfcn.h>
#include <glib.h>

#include <cstring>

namespace {

constexpr const char* kInlineThreads = "[pango] FcFontSet";

// The handle of a thread that ran in its caller: nothing to release.
GThread* ranInCaller() {
  alignas(GThread) static unsigned char handle[sizeof(GThread)] = {};
  return reinterpret_cast<GThread*>(handle);
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" GThread* g_thread_new(const gchar* name, GThreadFunc func, gpointer data) {
  if (name != nullptr && std::strncmp(name, kInlineThreads, std::strlen(kInlineThreads)) == 0) {
    func(data);
    return ranInCaller();
  }
  using New = GThread* (*)(const gchar*, GThreadFunc, gpointer);
  static const auto started = next<New>("g_thread_new");
  return started(name, func, data);
}

extern "C" void g_thread_unref(GThread* thread) {
  if (thread == ranInCaller()) return;
  using Unref = void (*)(GThread*);
  static const auto unref = next<Unref>("g_thread_unref");
  unref(thread);
}
