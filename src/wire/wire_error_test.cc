// Shared errors: the texts of wire and service errors, gRPC statuses and
// error replies turned into them, and the fold from wire to service level.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "wire/service_error.h"
#include "wire/status_mapping.h"
#include "wire/wire_error.h"

namespace tavrel::wire {
namespace wire_error_test {

using namespace std::chrono_literals;

// Pins the exact texts and values an error takes on its way from a gRPC status or an error reply
// to a WireError, and from there to a ServiceError. Much of the work is done by tables: a row
// pairs an input with its expected result, and one loop runs the conversion and compares. The
// formatters check what a user reads, while equality and debug_render check the fields those texts
// leave out, such as recoverability or debug info. The tests share no state and can run in any
// order.
TEST(StatusToTransportError, WireAndServiceTexts) {
  struct Row {
    grpc::StatusCode code;
    std::string wire;
    std::string service;
  };
  const std::vector<Row> rows = {
      {grpc::StatusCode::UNAVAILABLE, "transport error: server unavailable: t", "connection error: t"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "transport error: server unavailable: t",
       "connection error: t"},
      {grpc::StatusCode::ABORTED, "transport error: server unavailable: t", "connection error: t"},
      {grpc::StatusCode::UNAUTHENTICATED, "transport error: grpc status Unauthenticated: t",
       "connection error: Unauthenticated: t"},
      // A gRPC deadline is a status, never the Timeout case.
      {grpc::StatusCode::DEADLINE_EXCEEDED, "transport error: grpc status DeadlineExceeded: t",
       "connection error: DeadlineExceeded: t"},
      {grpc::StatusCode::OK, "transport error: grpc status Ok: t", "connection error: Ok: t"},
      {grpc::StatusCode::CANCELLED, "cancelled: t", "connection error: t"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.wire);
    // Both texts of a row come from this one error, so a row checks the mapping and the fold
    // together. UNAVAILABLE with "t" first reads "transport error: server unavailable: t", and its
    // fold keeps only the "t" behind "connection error: ".
    const WireError wire = status_to_transport_error(grpc::Status(row.code, "t"));
    EXPECT_EQ(fmt_wire_error(wire), row.wire);
    // The fold works on the error value, not on the text checked above. That is why CANCELLED
    // turns into a plain connection error, while UNAUTHENTICATED still carries its status name.
    EXPECT_EQ(fmt_service_error(service_error_from_wire(wire)), row.service);
  }
}

TEST(StatusToTransportError, KeepsOnlyTheMessage) {
  const WireError wire =
      status_to_transport_error(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad", "details"));
  // Must be an ASSERT: the next check dereferences the pointer from as<TransportError>(), so the
  // test has to stop here if another case is held.
  ASSERT_TRUE(wire.is<TransportError>());
  // The case stores the status as gRPC's number, 16 for UNAUTHENTICATED. The third argument of the
  // status, "details", has no place in the expected value, so it must not leak into the message
  // either.
  EXPECT_EQ(wire.as<TransportError>()->value,
            TransportError::Case(TransportError::Status{16, "bad"}));
}

TEST(WireErrorDisplay, EveryCaseText) {
  struct Row {
    WireError error;
    std::string text;
  };
  // The unit of a timeout follows its size: 1500ms reads "1.5s", 250ms stays in milliseconds and
  // 3us uses the micro sign. The Io row builds its expected text from the same error code, because
  // the wording of system messages differs between platforms.
  const std::vector<Row> rows = {
      {WireError::timeout(1500ms), "timeout after 1.5s"},
      {WireError::timeout(250ms), "timeout after 250ms"},
      {WireError::timeout(3us), "timeout after 3\u00b5s"},
      {WireError::cancelled("gone"), "cancelled: gone"},
      {WireError::client(ClientError::NotConnected), "client error: not connected"},
      {WireError::client(ClientError::NotHandshaked), "client error: handshake not completed"},
      {WireError::transport(TransportError::ConnectionClosed{}), "transport error: connection closed"},
      {WireError::transport(TransportError::BindFailed{"b"}), "transport error: failed to bind: b"},
      {WireError::transport(TransportError::ConnectFailed{"c"}),
       "transport error: failed to connect: c"},
      {WireError::transport(TransportError::InvalidAddress{"a"}),
       "transport error: invalid address: a"},
      {WireError::transport(TransportError::MessageTooLarge{300, 256}),
       "transport error: message too large: 300 > 256"},
      {WireError::transport(TransportError::Io{std::make_error_code(std::errc::connection_refused)}),
       "transport error: io error: " + std::make_error_code(std::errc::connection_refused).message()},
      {WireError::protocol(ProtocolError::unexpected_message("e", "a")),
       "protocol error: unexpected message: expected e, got a"},
      {WireError::protocol(ProtocolError::decode("x")), "protocol error: decode error: x"},
      {WireError::protocol(ProtocolError::encode("x")), "protocol error: encode error: x"},
      {WireError::protocol(ProtocolError::out_of_range("x")), "protocol error: out of range: x"},
      {WireError::protocol(ProtocolError::length_mismatch("x")),
       "protocol error: length mismatch: x"},
      {WireError::protocol(ProtocolError::handshake_failed("x")),
       "protocol error: handshake failed: x"},
      {WireError::environment(EnvError{ErrorCode::InvalidAction, "m", false, std::nullopt}),
       "environment error: [InvalidAction] m"},
      {WireError::model(ModelError{ModelErrorCode::NotConfigured, "m", true, std::nullopt}),
       "model error: [NotConfigured] m"},
  };
  // No trace is needed here, since a failed comparison prints both texts and so identifies the
  // row.
  for (const Row& row : rows) EXPECT_EQ(fmt_wire_error(row.error), row.text);
}

TEST(WireErrorCause, WrappedErrorsOnly) {
  // The cause is the inner error's own text: "decode error: x" here, without the "protocol error:
  // " that the full display puts in front.
  EXPECT_EQ(WireError::protocol(ProtocolError::decode("x")).cause_message(), "decode error: x");
  EXPECT_EQ(WireError::client(ClientError::NotConnected).cause_message(), "not connected");
  // A timeout and a cancellation wrap no other error, so the answer is nullopt rather than an
  // empty string, even though the cancellation has a text of its own.
  EXPECT_EQ(WireError::timeout(1s).cause_message(), std::nullopt);
  EXPECT_EQ(WireError::cancelled("c").cause_message(), std::nullopt);
}

TEST(ServiceErrorFromWire, FoldsInnerTextsNotFullDisplays) {
  struct Row {
    WireError error;
    std::string text;
  };
  // The transport case decides the service prefix: BindFailed becomes a server error,
  // InvalidAddress keeps its own kind, and the other transport rows become connection errors. Io
  // also loses its inner "io error: " label, while MessageTooLarge keeps its whole inner text,
  // "message too large: 5 > 4".
  const std::vector<Row> rows = {
      {WireError::transport(TransportError::ConnectFailed{"t"}), "connection error: t"},
      {WireError::transport(TransportError::BindFailed{"t"}), "server error: t"},
      {WireError::transport(TransportError::InvalidAddress{"t"}), "invalid address: t"},
      {WireError::transport(TransportError::ConnectionClosed{}), "connection error: connection closed"},
      {WireError::transport(TransportError::MessageTooLarge{5, 4}),
       "connection error: message too large: 5 > 4"},
      {WireError::transport(TransportError::Io{std::make_error_code(std::errc::broken_pipe)}),
       "connection error: " + std::make_error_code(std::errc::broken_pipe).message()},
      {WireError::protocol(ProtocolError::handshake_failed("t")),
       "internal error: handshake failed: t"},
      {WireError::protocol(ProtocolError::decode("t")), "internal error: decode error: t"},
      {WireError::client(ClientError::NotHandshaked), "connection error: handshake not completed"},
      {WireError::timeout(250ms), "timeout after 250ms"},
      {WireError::model(ModelError{ModelErrorCode::Busy, "m", true, "dbg"}), "model error: m"},
      // A model server's reply text is its failure's display text: the
      // prefix is shown once.
      {WireError::model(ModelError{ModelErrorCode::Internal, "model error: m", false, ""}), "model error: m"},
      {WireError::model(ModelError{ModelErrorCode::Internal, "internal error: m", false, ""}),
       "model error: internal error: m"},
      {WireError::environment(EnvError{ErrorCode::Crashed, "m", false, "dbg"}),
       "environment error: [CRASHED] m"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // For the model and environment rows this also shows that "dbg" stays out of the text. The
    // environment row keeps its code in brackets, whereas the Busy model row shows only its
    // message.
    EXPECT_EQ(fmt_service_error(service_error_from_wire(row.error)), row.text);
  }
}

TEST(ServiceErrorFromWire, ModelKeepsRecoverableDropsCode) {
  // Busy and "d" are set so that their loss can be seen: the expected ServiceModelError is built
  // from the message and the recoverable flag alone.
  const ServiceError folded =
      service_error_from_wire(WireError::model(ModelError{ModelErrorCode::Busy, "m", true, "d"}));
  EXPECT_EQ(folded, ServiceError::model(ServiceModelError{"m", true}));
}

TEST(EnvErrorFromWire, CodeMapping) {
  struct Row {
    ErrorCode code;
    ServiceEnvCode service;
    // Held apart from the enum value because it is the upper-case spelling shown in brackets, so
    // NotReady must print as "[NOT_READY] m".
    std::string name;
  };
  const std::vector<Row> rows = {
      {ErrorCode::Unspecified, ServiceEnvCode::Unspecified, "UNSPECIFIED"},
      {ErrorCode::Timeout, ServiceEnvCode::Timeout, "TIMEOUT"},
      {ErrorCode::InvalidAction, ServiceEnvCode::InvalidAction, "INVALID_ACTION"},
      {ErrorCode::NotReady, ServiceEnvCode::NotReady, "NOT_READY"},
      {ErrorCode::Busy, ServiceEnvCode::Busy, "BUSY"},
      // No unsupported code at the service level.
      {ErrorCode::Unsupported, ServiceEnvCode::Internal, "INTERNAL"},
      {ErrorCode::Internal, ServiceEnvCode::Internal, "INTERNAL"},
      {ErrorCode::Crashed, ServiceEnvCode::Crashed, "CRASHED"},
      {ErrorCode::Cancelled, ServiceEnvCode::Cancelled, "CANCELLED"},
      {ErrorCode::Closed, ServiceEnvCode::Closed, "CLOSED"},
  };
  for (const Row& row : rows) {
    // The recoverable flag is true here, so a fold that reset it to false would fail the equality
    // below. The debug text has no counterpart in the expected value.
    const ServiceEnvError e = env_error_from_wire(EnvError{row.code, "m", true, "dropped"});
    EXPECT_EQ(e, (ServiceEnvError{"m", true, row.service}));
    EXPECT_EQ(fmt_service_env_error(e), "[" + row.name + "] m");
  }
}

TEST(EnvErrorFromProto, CodesAndDebugInfo) {
  struct Row {
    // A plain int, so that a row can hold numbers no enumerator stands for, such as -1 or 14.
    int wire;
    ErrorCode code;
  };
  // Unknown numbers must not fail the conversion. 6, 7 and 9 lie in gaps between known codes, 14
  // lies past the last and -1 below the first, and they all come out as Unspecified.
  const std::vector<Row> rows = {
      {0, ErrorCode::Unspecified}, {1, ErrorCode::Timeout},      {2, ErrorCode::InvalidAction},
      {3, ErrorCode::NotReady},    {4, ErrorCode::Busy},         {5, ErrorCode::Unsupported},
      {6, ErrorCode::Unspecified}, {7, ErrorCode::Unspecified},  {9, ErrorCode::Unspecified},
      {10, ErrorCode::Internal},   {11, ErrorCode::Crashed},     {12, ErrorCode::Cancelled},
      {13, ErrorCode::Closed},     {14, ErrorCode::Unspecified}, {-1, ErrorCode::Unspecified},
  };
  for (const Row& row : rows) {
    env_pb::EnvError proto;
    proto.code = row.wire;
    proto.message = "m";
    proto.is_recoverable = true;
    proto.debug_info = "trace";
    // Filled in to show that interrupted episodes do not disturb the conversion; the expected
    // EnvError has nothing that corresponds to them.
    proto.interrupted_episodes.resize(2);
    EXPECT_EQ(env_error_from_proto(proto), (EnvError{row.code, "m", true, "trace"}))
        << "wire code " << row.wire;
  }
  // Only the code is set, so this record shows what defaults turn into: a debug text that was
  // never filled must arrive as nullopt, not as a present but empty string.
  env_pb::EnvError empty_debug;
  empty_debug.code = 5;
  const EnvError record = env_error_from_proto(empty_debug);
  EXPECT_EQ(record.debug_info, std::nullopt);
  EXPECT_EQ(debug_render(record),
            "EnvError { code: Unsupported, message: \"\", is_recoverable: false, debug_info: None }");
  // The same record rendered above as Unsupported now reads INTERNAL, because the fold has no
  // closer code. The space after the bracket stays even though the message is empty.
  EXPECT_EQ(fmt_service_env_error(env_error_from_wire(record)), "[INTERNAL] ");
}

TEST(ModelErrorFromProto, CodesAndDebugInfo) {
  struct Row {
    int wire;
    ModelErrorCode code;
  };
  // The model numbering is not the environment's: 1 and 11 are Unspecified here but Timeout and
  // Crashed in the environment table. The two mappings therefore can't share one conversion.
  const std::vector<Row> rows = {
      {0, ModelErrorCode::Unspecified},     {1, ModelErrorCode::Unspecified},
      {2, ModelErrorCode::InvalidRequest},  {3, ModelErrorCode::NotConfigured},
      {4, ModelErrorCode::Busy},            {5, ModelErrorCode::Unsupported},
      {8, ModelErrorCode::Unspecified},     {10, ModelErrorCode::Internal},
      {11, ModelErrorCode::Unspecified},    {12, ModelErrorCode::Cancelled},
      {13, ModelErrorCode::Closed},         {99, ModelErrorCode::Unspecified},
  };
  for (const Row& row : rows) {
    model_pb::ModelError proto;
    proto.code = row.wire;
    proto.message = "m";
    // Unlike env_error_from_proto, which yields a bare EnvError, this conversion returns the error
    // already wrapped in a WireError, so the case is checked before its content is read.
    const WireError wire = model_error_from_proto(proto);
    ASSERT_TRUE(wire.is<ModelError>());
    EXPECT_EQ(*wire.as<ModelError>(), (ModelError{row.code, "m", false, std::nullopt}))
        << "wire code " << row.wire;
  }
  // The counterpart to the rows above, which leave the debug text unset and expect nullopt: a
  // filled one survives and renders as Some("d").
  model_pb::ModelError with_debug;
  with_debug.code = 2;
  with_debug.message = "bad";
  with_debug.debug_info = "d";
  EXPECT_EQ(debug_render(model_error_from_proto(with_debug)),
            "Model(ModelError { code: InvalidRequest, message: \"bad\", is_recoverable: false, "
            "debug_info: Some(\"d\") })");
}

TEST(DebugRender, CaseNamesAndFields) {
  // The number stored in the case is rendered by its name, Unauthenticated, not as 16.
  EXPECT_EQ(debug_render(status_to_transport_error(
                grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "t"))),
            "Transport(Status { code: Unauthenticated, message: \"t\" })");
  EXPECT_EQ(debug_render(WireError::protocol(ProtocolError::unexpected_message("a", "b"))),
            "Protocol(UnexpectedMessage { expected: \"a\", actual: \"b\" })");
  // A quote inside a message must be escaped, or the end of the string could not be told in the
  // rendering: the input x"y comes out as x\"y between its outer quotes.
  EXPECT_EQ(debug_render(WireError::protocol(ProtocolError::length_mismatch("x\"y"))),
            "Protocol(LengthMismatch(\"x\\\"y\"))");
  EXPECT_EQ(debug_render(WireError::timeout(1500ms)), "Timeout(1.5s)");
  EXPECT_EQ(debug_render(WireError::client(ClientError::NotHandshaked)), "Client(NotHandshaked)");
  // The service code renders in its upper-case form, INTERNAL, while wire codes render by their
  // case name, as in "code: Unsupported".
  EXPECT_EQ(debug_render(ServiceError::environment(
                ServiceEnvError{"m", false, ServiceEnvCode::Internal})),
            "Environment(ServiceEnvError { message: \"m\", is_recoverable: false, code: INTERNAL })");
  EXPECT_EQ(debug_render(ServiceError::connection("c")), "Connection(\"c\")");
}

}  // namespace wire_error_test
}  // namespace tavrel::wire
