// A shared library opened when a run first needs it (dlopen), not when the program starts: a
// run that never reads EWF evidence or takes a digest never pays for loading libewf or
// libcrypto. The functions come back typed, looked up by name, all or none.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

class SharedLibrary {
 public:
  // soname: the runtime library's name ("libewf.so.2"), as its Debian package installs it.
  explicit SharedLibrary(const char* soname) : m_soname(soname) {}
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Opens the library once (later calls, from any thread, return the first call's result) and
  // lets fill look its functions up with Find; false, with why in error, when the library or
  // any function fill asks for is missing. An open that failed for want of memory is no answer
  // about the library: outOfMemory (when given) says so, and a later call tries again.
  template <typename Fill>
  bool Load(Fill fill, std::string* error, bool* outOfMemory = nullptr) {
    if (m_loadedNow.load(std::memory_order_acquire)) {
      if (outOfMemory != nullptr) *outOfMemory = false;
      return true;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_tried) {
      m_lackedMemory = false;
      m_error.clear();
      m_loaded = Open() && fill(*this);
      if (!m_loaded && m_error.empty()) m_error = "cannot load " + std::string(m_soname);
      m_tried = m_loaded || !m_lackedMemory;
      m_loadedNow.store(m_loaded, std::memory_order_release);
    }
    if (!m_loaded && error != nullptr) *error = m_error;
    if (outOfMemory != nullptr) *outOfMemory = !m_loaded && m_lackedMemory;
    return m_loaded;
  }

  // Points function at the library's symbol of that name; false when there is none.
  template <typename F>
  bool Find(F*& function, const char* name) {
    function = reinterpret_cast<F*>(Symbol(name));
    return function != nullptr;
  }

 private:
  bool Open();
  void* Symbol(const char* name);

  const char* m_soname;
  std::mutex m_mutex;
  bool m_tried = false;
  bool m_lackedMemory = false;  // the last open failed for want of memory
  void* m_handle = nullptr;
  bool m_loaded = false;
  std::atomic<bool> m_loadedNow{false};  // m_loaded, read without the lock once it is true
  std::string m_error;
};
