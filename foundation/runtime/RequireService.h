#pragma once
// requireService: a service a layer was handed. A layer never picks a service
// up on its own: the program's composition root makes it and hands it down, so
// a missing one is a wiring fault, refused here with std::invalid_argument
// saying "<layer> was built without <what>" (e.g. "Backup was built without a
// spawner"). Every layer's refusal has that one form.

#include <stdexcept>
#include <string>

namespace tarsel {

template <typename T>
T& requireService(T* service, const char* layer, const char* what) {
  if (!service) throw std::invalid_argument(std::string(layer) + " was built without " + what);
  return *service;
}

}  // namespace tarsel
