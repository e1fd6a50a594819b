#include "base/afx/shared_library.h"

#include <dlfcn.h>

#include <cerrno>

bool SharedLibrary::Open() {
  // Never closed: the functions found stay valid for the life of the process.
  errno = 0;
  m_handle = ::dlopen(m_soname, RTLD_NOW | RTLD_LOCAL);
  if (m_handle == nullptr) {
    // The loader maps the library's segments: under an address-space limit that fails with
    // ENOMEM ("cannot allocate memory", "failed to map segment").
    m_lackedMemory = errno == ENOMEM;
    const char* why = ::dlerror();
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
