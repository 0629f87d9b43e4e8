// Unit texts of telemetry rows.
#include "runtime/telemetry_snapshot.h"

namespace tavrel::runtime {

std::string_view telemetry_unit_name(TelemetryUnit unit) {
  switch (unit) {
    case TelemetryUnit::Ms:
      return "ms";
    case TelemetryUnit::Bytes:
      return "bytes";
    case TelemetryUnit::Count:
      return "count";
  }
  return "ms";
}

}  // namespace tavrel::runtime
