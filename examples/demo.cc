// The main job until the servers exist: shows what the built components do.
#include <cstdio>

#include "spaces/dtype.h"

int main() {
  using tavrel::spaces::DType;
  std::printf("tavrel element types:\n");
  for (int code = 1; code <= 12; ++code) {
    auto d = static_cast<DType>(code);
    std::printf("  %2d %-8.*s %zu byte(s)\n", code,
                static_cast<int>(tavrel::spaces::dtype_text_name(d).size()),
                tavrel::spaces::dtype_text_name(d).data(),
                tavrel::spaces::element_size(d));
  }
  return 0;
}
