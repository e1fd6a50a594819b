#include "base/afx/shared_library.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

bool SharedLibrary::Open() {
  // Never closed: the functions found stay valid for the life of the process.
  errno = 0;
  m_handle = ::dlopen(m_soname, RTLD_NOW | RTLD_LOCAL);
  if (m_handle == nullptr) {
    // The loader maps the library's segments: under an address-space limit that fails with
    // ENOMEM, which its clean-up may not keep in errno; its text says so too.
    const int err = errno;
    const char* why = ::dlerror();
    m_lackedMemory = err == ENOMEM ||
                     (why != nullptr && (std::strstr(why, "failed to map segment") != nullptr ||
                                         std::strstr(why, "out of memory") != nullptr ||
                                         std::strstr(why, "Cannot allocate memory") != nullptr));
    m_error =
        "cannot load " + std::string(m_soname) + (why != nullptr ? ": " + std::string(why) : "");
  }
  return m_handle != nullptr;
}

void* SharedLibrary::Symbol(const char* name) {
  void* found = ::dlsym(m_handle, name);
  if (found == nullptr) m_error = std::string(m_soname) + " lacks " + name;
  return found;
}
