#include "quillet/linux/binding.hpp"

namespace quillet {

Status verify_instance_root(const InstanceRoot&) {
  return fail(ErrorKind::Unsupported, "instance scopes are not available");
}

}  // namespace quillet
