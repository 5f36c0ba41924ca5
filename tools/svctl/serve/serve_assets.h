// The files of svctl's web page, built into the binary (embed_files.cmake).
#ifndef SVCTL_SERVE_ASSETS_H
#define SVCTL_SERVE_ASSETS_H

#include <cstddef>
#include <string_view>

struct ServeAsset {
  const char *path;  // as requested, "/" for the page itself
  const char *type;  // Content-Type
  const unsigned char *data;
  size_t size;
};

// The file served at path, or null.
const ServeAsset *FindServeAsset(std::string_view path);

#endif  // SVCTL_SERVE_ASSETS_H
