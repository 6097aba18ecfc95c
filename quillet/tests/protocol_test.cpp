// The request codec, the reply encoder and frame I/O.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/big_endian.hpp"
#include "quillet/protocol.hpp"

namespace quillet {
namespace {

// Checks the wire protocol in three layers: decoding a JSON body into a call, encoding a response
// into a JSON body, and moving such bodies over a socket behind a four-byte length. The decode
// tests run tables of bodies and compare the chosen variant, or the error kind, with the expected
// one. variant_name turns a variant index into text for them, so its list must keep the order of
// the alternatives in Request::value; a new alternative needs its name at the same position. The
// frame tests use SocketPair and frame to play the other end of the connection.
std::string variant_name(const Request& request) {
  static const char* const names[] = {
      "Generation", "DirectoryBindingVersion", "InstanceVersion", "Instance", "DirectoryProof",
      "CreateBoundDirectory", "RemoveBoundDirectory", "Stat", "List", "OpenRead", "Read", "BeginWrite", "Write",
      "Mkdir", "Rename", "Delete", "BeginDirectory", "StageMkdir", "StageBeginWrite", "StagePublishChild",
      "Commit", "CommitBefore", "Abort"};
  return names[request.value.index()];
}

// Bodies that must decode. A variant with fields takes an object, where unknown keys are ignored,
// or an array, where position picks the field. Commit and Abort carry nothing and are written as a
// bare string or with null.
TEST(DecodeCall, ShapesThatFit) {
  struct Case {
    const char* body;
    const char* variant;
    bool scoped;
  };
  // The size 18446744073709551615 is the largest unsigned 64-bit value and must pass unrounded.
  // The last row shows that whitespace around the body is allowed.
  const Case cases[] = {
      {R"({"Generation":{}})", "Generation", false},
      {R"({"Generation":[]})", "Generation", false},
      {R"({"Generation":{"x":1}})", "Generation", false},
      {R"({"DirectoryBindingVersion":{}})", "DirectoryBindingVersion", false},
      {R"("Commit")", "Commit", false},
      {R"({"Commit":null})", "Commit", false},
      {R"("Abort")", "Abort", false},
      {R"({"Stat":{"path":"a","other":true}})", "Stat", false},
      {R"({"Stat":["a"]})", "Stat", false},
      {R"({"generation":"g","request":{"Stat":{"path":"a"}}})", "Stat", true},
      {R"({"generation":"g","request":"Abort","extra":[1,2]})", "Abort", true},
      {R"(["g",{"Mkdir":{"path":"d"}}])", "Mkdir", true},
      {R"({"List":{"path":"d","limit":10}})", "List", false},
      {R"({"List":["d",null,10]})", "List", false},
      {R"({"Read":{"offset":0,"size":18446744073709551615}})", "Read", false},
      {R"({"Write":{"data":[0,255]}})", "Write", false},
      {R"({"BeginWrite":{"path":"f","mode":"CreateNew"}})", "BeginWrite", false},
      {R"({"BeginWrite":{"path":"f","mode":{"Replace":null}}})", "BeginWrite", false},
      {R"({"BeginWrite":{"path":"f","mode":{"IfRevision":"1:2:3:4:5:6:7"}}})", "BeginWrite", false},
      {R"({"Rename":{"from":"a","to":"b"}})", "Rename", false},
      {R"({"Delete":{"path":"a","directory":false}})", "Delete", false},
      {R"({"Delete":["a",true,"1:2"]})", "Delete", false},
      {R"({"CommitBefore":{"unix_ms":5}})", "CommitBefore", false},
      {R"({"CreateBoundDirectory":{"path":"p","parent":{"identity":"1:2","birth":"5.000000007"}}})",
       "CreateBoundDirectory", false},
      {R"({"RemoveBoundDirectory":{"path":"p","proof":["1:2",null]}})", "RemoveBoundDirectory", false},
      {R"({"DirectoryProof":{"path":"p"}})", "DirectoryProof", false},
      {R"({"Instance":{"root":"r","proof":{"identity":"1:2"},"request":{"Stat":{"path":""}}}})", "Instance", false},
      {R"({"BeginDirectory":{"path":"t"}})", "BeginDirectory", false},
      {R"({"StageMkdir":{"path":"t"}})", "StageMkdir", false},
      {R"({"StageBeginWrite":{"path":"t"}})", "StageBeginWrite", false},
      {R"({"StagePublishChild":{"path":"t"}})", "StagePublishChild", false},
      {"  {\"InstanceVersion\":{}} \r\n\t", "InstanceVersion", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto call = decode_call(c.body);
    // The ASSERT guards the dereferences below; a failing row also ends the whole test, so later
    // rows are not run.
    ASSERT_TRUE(call) << call.error().message();
    EXPECT_EQ(variant_name(call->request), c.variant);
    // A call has a generation only in the two wrapped forms, the object with "generation" and
    // "request" or the two-element array.
    EXPECT_EQ(call->generation.has_value(), c.scoped);
  }
}

// Near misses of the shapes above. A repeated known key, a second variant key, a wrong letter case
// or an extra array element is refused, although an unknown key inside a variant object is not.
TEST(DecodeCall, ShapesThatDoNotFit) {
  using namespace std::string_view_literals;
  // The rows are string views because two of them hold NUL bytes. Read as a C string, the one
  // ending in "\0trailing" would stop after a complete Generation request and be accepted.
  const std::string_view cases[] = {
      R"("Generation")",
      R"({"Generation":null})",
      R"({"Commit":{}})",
      R"({"Stat":{}})",
      R"({"Stat":{"path":"a","path":"b"}})",
      R"({"Stat":["a","b"]})",
      R"({"stat":{"path":"a"}})",
      R"({"Stat":{"path":"a"},"Mkdir":{"path":"b"}})",
      R"({"List":["d",10]})",
      R"({"Read":{"offset":-1,"size":1}})",
      R"({"Read":{"offset":1.0,"size":1}})",
      R"({"Read":{"offset":1e2,"size":1}})",
      R"({"Read":{"offset":18446744073709551616,"size":1}})",
      R"({"Write":{"data":[256]}})",
      R"({"Write":{"data":[-1]}})",
      R"({"Write":{"data":"AA=="}})",
      R"({"Delete":{"path":"a","directory":1}})",
      R"({"BeginWrite":{"path":"f","mode":"IfRevision"}})",
      R"({"BeginWrite":{"path":"f","mode":{"CreateNew":{}}}})",
      R"({"BeginWrite":{"path":"f","mode":"Append"}})",
      R"({"CreateBoundDirectory":{"path":"p","parent":{"identity":"1:2","birth":null,"extra":1}}})",
      R"({"generation":"g"})",
      R"({"generation":"g","request":{"Stat":{"path":"a"}},"generation":"h"})",
      R"(["g",{"Stat":{"path":"a"}},1])",
      R"({"generation":"g","request":{"Instance":{"root":"r","proof":{"identity":"1:2"},"request":{"Nope":{}}}}})",
      R"({"Generation":{}} x)",
      "{\"Generation\":{}}\0trailing"sv,
      "\0{\"Generation\":{}}"sv,
      R"({"Generation":{})",
      "{\"Stat\":{\"path\":\"\xff\"}}",
      "",
  };
  for (std::string_view body : cases) {
    SCOPED_TRACE(body);
    auto call = decode_call(body);
    ASSERT_FALSE(call);
    // Syntax errors, bad UTF-8, out-of-range numbers and unknown variants all share this one kind.
    EXPECT_EQ(call.error().kind(), ErrorKind::InvalidData);
  }
}

TEST(DecodeCall, FieldsAreRead) {
  // The proof is given as an array, so "7:9" lands in identity and the second element in birth.
  auto call = decode_call(
      R"({"generation":"G","request":{"Instance":{"root":"inst","proof":["7:9","5.000000007"],)"
      R"("request":{"BeginWrite":{"path":"f","mode":{"IfRevision":"rev"}}}}}})");
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_EQ(call->generation, "G");
  // std::get throws if another variant was decoded, which fails the test here.
  const auto& instance = std::get<req::Instance>(call->request.value);
  EXPECT_EQ(instance.root, "inst");
  EXPECT_EQ(instance.proof, (DirectoryProof{"7:9", "5.000000007"}));
  // Instance holds a complete request of its own, reached through a pointer-like member and
  // decoded by the same rules.
  const auto& write = std::get<req::BeginWrite>(instance.request->value);
  EXPECT_EQ(write.path, "f");
  EXPECT_EQ(write.mode, (WriteMode{WriteMode::Kind::IfRevision, "rev"}));

  auto list = decode_call(R"({"List":{"path":"d","after":null,"limit":10}})");
  ASSERT_TRUE(list);
  // An explicit null leaves the optional empty, just as a missing key would.
  EXPECT_FALSE(std::get<req::List>(list->request.value).after);
  auto data = decode_call(R"({"Write":{"data":[0,255]}})");
  ASSERT_TRUE(data);
  EXPECT_EQ(std::get<req::Write>(data->request.value).data, (std::vector<std::uint8_t>{0, 255}));
}

TEST(DecodeCall, NestingIsBounded) {
  // Puts the arrays under the unknown key "x", so the limit is shown to hold for values that are
  // skipped and not stored.
  auto nested = [](int depth) {
    std::string body = R"({"Stat":{"path":"a","x":)";
    body += std::string(depth, '[') + std::string(depth, ']') + "}}";
    return body;
  };
  EXPECT_TRUE(decode_call(nested(100)));
  EXPECT_FALSE(decode_call(nested(200)));
  // Deeper than 128 levels is refused; the request object and its variant
  // count as two of them.
  EXPECT_TRUE(decode_call(nested(126)));
  // 127 arrays inside the two objects make 129 levels, one more than allowed.
  auto deeper = decode_call(nested(127));
  ASSERT_FALSE(deeper);
  EXPECT_NE(deeper.error().message().find("recursion limit exceeded"), std::string::npos) << deeper.error().message();
}

TEST(EncodeResponse, ReplyForms) {
  FileEntry entry{"a", EntryKind::File, 3, std::nullopt, "1:2:3:4:5:6:7", "1:2"};
  struct Case {
    Response response;
    const char* body;
  };
  // The row for ENOENT needs the raw string delimiter J because its text contains a parenthesis
  // followed by a quote, which would end a plain raw string early.
  const Case cases[] = {
      {ResponseValue{std::string("gen")}, R"({"Ok":"gen"})"},
      {ResponseValue{Nothing{}}, R"({"Ok":null})"},
      {ResponseValue{std::uint64_t{42}}, R"({"Ok":42})"},
      {ResponseValue{std::vector<std::uint8_t>{0, 255}}, R"({"Ok":[0,255]})"},
      {ResponseValue{std::vector<std::uint8_t>{}}, R"({"Ok":[]})"},
      {ResponseValue{DirectoryProof{"1:2", std::nullopt}}, R"({"Ok":{"identity":"1:2","birth":null}})"},
      {ResponseValue{entry},
       R"({"Ok":{"name":"a","kind":"file","size":3,"modifiedMs":null,"revision":"1:2:3:4:5:6:7","identity":"1:2"}})"},
      {ResponseValue{std::vector<FileEntry>{}}, R"({"Ok":[]})"},
      {ResponseValue{std::vector<FileEntry>{FileEntry{"d", EntryKind::Directory, 0, -5, "", ""}}},
       R"({"Ok":[{"name":"d","kind":"directory","size":0,"modifiedMs":-5,"revision":"","identity":""}]})"},
      {std::unexpected(Error(ErrorKind::PermissionDenied, "实例作用域不支持宿主目录维护")),
       R"({"Err":{"kind":"PermissionDenied","message":"实例作用域不支持宿主目录维护"}})"},
      {std::unexpected(Error::os(ENOENT)),
       R"J({"Err":{"kind":"NotFound","message":"No such file or directory (os error 2)"}})J"},
      {std::unexpected(Error(ErrorKind::Other, "quote \" and \\ and \n")),
       R"({"Err":{"kind":"Other","message":"quote \" and \\ and \n"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto body = encode_response(c.response);
    ASSERT_TRUE(body);
    // The comparison is byte for byte, so key order, the absence of spaces, the spelling
    // "modifiedMs" and unescaped non-ASCII text are all part of the contract.
    EXPECT_EQ(*body, c.body);
  }
}

TEST(EncodeResponse, OversizedReplyIsRefused) {
  // 1,398,102 bytes of 255 encode as "255," each: well over the frame limit.
  std::vector<std::uint8_t> bytes(1398102, 255);
  auto body = encode_response(ResponseValue{bytes});
  // A reply that is too long yields an error and no shortened body.
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(body.error().message(), "oversized IPC frame");
}

TEST(TextForms, IdentityRevisionBirth) {
  EXPECT_EQ(identity_text(2049, 12), "2049:12");
  EXPECT_EQ(revision_text(1, 2, 3, -4, 5, 6, 7), "1:2:3:-4:5:6:7");
  // The second number is padded to nine digits, so 7 becomes 000000007 and cannot be mistaken for
  // the fraction .7.
  EXPECT_EQ(birth_text(5, 7), "5.000000007");
  EXPECT_EQ(birth_text(0, 0), "0.000000000");
  // A negative first number has no text form; a proof then carries a null birth.
  EXPECT_EQ(birth_text(-1, 0), std::nullopt);
}

// Owns both ends of a connected stream socket and closes whatever is still open when it goes out
// of scope.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    // EXPECT and not ASSERT, since gtest's fatal assertions cannot be used in a constructor.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  void close_b() {
    ::close(b);
    // Marks the end as closed so the destructor does not close the number again, when it may
    // already belong to another descriptor.
    b = -1;
  }
};

// Builds a frame by hand: {"Generation":{}} has 17 bytes, so the header is 00 00 00 11 and the
// frame is 21 bytes long.
std::string frame(std::string_view body) {
  std::string out;
  core::append_be32(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  return out;
}

TEST(Frames, ATruncatedFrameIsAnEndOfStreamAtEveryByte) {
  const std::string bytes = frame(R"({"Generation":{}})");
  // Cuts 0 to 3 end inside the header and 4 to 20 inside the body; cut 0 is a peer that closes
  // without sending anything, and it gives the same error.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    SocketPair pair;
    // Fed one byte at a time, then the stream ends.
    for (std::size_t i = 0; i < cut; ++i) ASSERT_EQ(::write(pair.b, &bytes[i], 1), 1);
    // The end must be closed before reading, otherwise the read would wait for the missing bytes
    // forever.
    pair.close_b();
    auto call = read_call_frame(pair.a);
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().kind(), ErrorKind::UnexpectedEof);
    EXPECT_EQ(call.error().message(), "failed to fill whole buffer");
  }
  SocketPair pair;
  // Here the frame is complete and the writing end stays open, so the reader has to join the
  // single bytes and stop by the length, not at the end of the stream.
  std::thread writer([&] {
    for (char c : bytes) ASSERT_EQ(::write(pair.b, &c, 1), 1);
  });
  auto call = read_call_frame(pair.a);
  // Join before the ASSERT: returning early with a joinable thread would terminate the process.
  writer.join();
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_TRUE(std::holds_alternative<req::Generation>(call->request.value));
}

TEST(Frames, LengthLimits) {
  struct Case {
    std::uint32_t length;
    bool accepted;
  };
  // Both edges are covered: kMaxFrameBody passes, one more fails, and so does an empty body.
  for (auto c : {Case{0, false}, Case{kMaxFrameBody + 1, false}, Case{0xffffffff, false}, Case{kMaxFrameBody, true}}) {
    SCOPED_TRACE(c.length);
    SocketPair pair;
    std::string header;
    core::append_be32(header, c.length);
    std::thread writer([&] {
      ASSERT_EQ(::write(pair.b, header.data(), 4), 4);
      // For a refused length nothing follows the header and the socket stays open, so the reader
      // must decide from the four bytes alone or it would block.
      if (c.accepted) {
        std::string body(c.length, ' ');
        // Overwrites the first 17 spaces with a request of exactly 17 bytes; the rest stays as
        // trailing whitespace, so the full-size body still decodes.
        body.replace(0, 17, R"({"Generation":{}})");
        std::size_t done = 0;
        while (done < body.size()) {
          // A write may take only part of the body, and may block until the reader drains the
          // socket, hence the loop and the separate thread.
          ssize_t n = ::write(pair.b, body.data() + done, body.size() - done);
          ASSERT_GT(n, 0);
          done += static_cast<std::size_t>(n);
        }
      }
    });
    auto body = read_frame_body(pair.a);
    writer.join();
    if (c.accepted) {
      ASSERT_TRUE(body);
      EXPECT_EQ(body->size(), c.length);
      EXPECT_TRUE(decode_call(*body));
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(body.error().message(), "invalid IPC frame size");
    }
  }
}

TEST(Frames, ReplyIsWrittenAsOneFrame) {
  SocketPair pair;
  // The reply is small enough for the socket buffer, so it can be written and read on one thread.
  ASSERT_TRUE(write_response_frame(pair.a, ResponseValue{std::string("g")}));
  auto body = read_frame_body(pair.b);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"Ok":"g"})");
  pair.close_b();
  // With the other end closed the write must come back as an error; a SIGPIPE with its default
  // action would kill the test process instead.
  auto broken = write_response_frame(pair.a, ResponseValue{Nothing{}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::BrokenPipe);
}

}  // namespace
}  // namespace quillet
