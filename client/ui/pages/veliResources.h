#pragma once
// The one export of libveli.so: the client's pages and their images by
// name, as the interface host's "res://veli.dll/NAME" addresses ask for them.
#include <cstddef>

extern "C" {
// 1 with the resource's bytes and content type when `name` is one of ours; 0 otherwise.
int veliResource(const char* name, const unsigned char** data, size_t* size, const char** contentType);
}
