// Names of sandbox containers.
//
// Every start draws a fresh name from the OS random source, so two starts of
// one source never collide and a name says which source it runs.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::sandbox {

// A random version-4 UUID as 32 lower-case hexadecimal digits, no hyphens.
std::string random_uuid_hex();

// "tavrel-sandbox-{slug}-{random_uuid_hex()}".
std::string sandbox_container_name(std::string_view source_slug);

}  // namespace tavrel::sandbox
