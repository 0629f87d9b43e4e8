// Names of the client connection states.
#include "env/client/connection_state.h"

namespace tavrel::env {

std::string_view connection_state_name(ConnectionState state) {
  switch (state) {
    case ConnectionState::Connected:
      return "Connected";
    case ConnectionState::Handshaked:
      return "Handshaked";
    case ConnectionState::Closed:
      return "Closed";
  }
  return "Connected";
}

}  // namespace tavrel::env
