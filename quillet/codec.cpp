// The JSON forms of requests and replies, as record tables of the shared
// record layer.
#include <fmt/format.h>

#include "core/json_record.hpp"
#include "quillet/protocol.hpp"

namespace quillet {
namespace {

// The revision text that IfRevision carries directly as its value.
struct IfRevision {
  // Codec<IfRevision> reads and writes this member as a bare JSON string, so the member name does
  // not appear on the wire.
  std::string revision;
};
// The position of each alternative in WriteModeVariant matters: Codec<WriteMode>::read turns the
// variant index into a WriteMode::Kind. Reordering the alternatives means reordering the External
// names and that enum with them.
struct CreateNew {};
struct Replace {};
using WriteModeVariant = std::variant<CreateNew, Replace, IfRevision>;

// A reply: an untagged value under "Ok", or an error under "Err".
struct ResponseError {
  // Text form of the error kind, filled from kind_name by encode_response.
  std::string kind;
  std::string message;
};
// Borrows the reply value instead of copying it, which spares a copy of a file payload. The
// pointer must be non-null and its target must outlive the write.
struct OkReply {
  const ResponseValue* value;
};
// Gives the error a type of its own, so that the reply variant can tell it apart from OkReply and
// place it under its own tag.
struct ErrReply {
  ResponseError error;
};

// The second shape decode_call accepts: a request wrapped together with a generation text. Both
// members are moved into the resulting Call.
struct Scoped {
  std::string generation;
  Request request;
};

}  // namespace
}  // namespace quillet

namespace core::json {

using namespace quillet;

// ---- request records ----------------------------------------------------

#define QUILLET_EMPTY_RECORD(Type, Name)                                         \
  template <>                                                                    \
  struct Record<Type> {                                                          \
    static constexpr std::string_view expecting = "struct variant Request::" Name; \
    static constexpr Unknown unknown = Unknown::Skip;                            \
    static constexpr bool not_unit = true;                                       \
    static constexpr auto fields = std::tuple<>{};                               \
  }

// These requests carry no fields, yet they are declared as struct variants with not_unit set,
// which sets them apart from Commit and Abort below.
QUILLET_EMPTY_RECORD(req::Generation, "Generation");
QUILLET_EMPTY_RECORD(req::DirectoryBindingVersion, "DirectoryBindingVersion");
QUILLET_EMPTY_RECORD(req::InstanceVersion, "InstanceVersion");
#undef QUILLET_EMPTY_RECORD

// Unlike the macro before it, this one declares neither unknown nor not_unit, so both are left to
// the record layer.
#define QUILLET_UNIT_RECORD(Type, Name)                                        \
  template <>                                                                  \
  struct Record<Type> {                                                        \
    static constexpr std::string_view expecting = "unit variant Request::" Name; \
    static constexpr auto fields = std::tuple<>{};                             \
  }

QUILLET_UNIT_RECORD(req::Commit, "Commit");
QUILLET_UNIT_RECORD(req::Abort, "Abort");
QUILLET_UNIT_RECORD(CreateNew, "CreateNew");
QUILLET_UNIT_RECORD(Replace, "Replace");
#undef QUILLET_UNIT_RECORD

// Records whose single field is a path.
#define QUILLET_PATH_RECORD(Type, Name)                                          \
  template <>                                                                    \
  struct Record<Type> {                                                          \
    static constexpr std::string_view expecting = "struct variant Request::" Name; \
    static constexpr Unknown unknown = Unknown::Skip;                            \
    static constexpr auto fields = std::make_tuple(field<&Type::path>("path"));  \
  }

// Each type listed here must have a member called path, since the macro takes its address. A
// request that gains a second field needs a written-out record like the ones further down.
QUILLET_PATH_RECORD(req::DirectoryProof, "DirectoryProof");
QUILLET_PATH_RECORD(req::Stat, "Stat");
QUILLET_PATH_RECORD(req::OpenRead, "OpenRead");
QUILLET_PATH_RECORD(req::Mkdir, "Mkdir");
QUILLET_PATH_RECORD(req::BeginDirectory, "BeginDirectory");
QUILLET_PATH_RECORD(req::StageMkdir, "StageMkdir");
QUILLET_PATH_RECORD(req::StageBeginWrite, "StageBeginWrite");
QUILLET_PATH_RECORD(req::StagePublishChild, "StagePublishChild");
#undef QUILLET_PATH_RECORD

// The proof value itself, not the request req::DirectoryProof, which carries just a path; hence
// the qualified name. It is the one record in this file that asks for Unknown::Reject, so a proof
// with an extra member is refused where a request record would skip it.
template <>
struct Record<quillet::DirectoryProof> {
  static constexpr std::string_view expecting = "struct DirectoryProof";
  static constexpr Unknown unknown = Unknown::Reject;
  static constexpr auto fields = std::make_tuple(field<&quillet::DirectoryProof::identity>("identity"),
                                                 field<&quillet::DirectoryProof::birth>("birth"));
};

// A Codec rather than a Record, because a record would wrap the text in an object. With this form
// the mode reads as {"IfRevision":"r1"}, not as {"IfRevision":{"revision":"r1"}}.
template <>
struct Codec<IfRevision> {
  static constexpr std::string_view expecting = "a string";
  static bool read(Reader& r, IfRevision& out) { return Codec<std::string>::read(r, out.revision); }
  static void write(Emitter& w, const IfRevision& v) { w.string(v.revision); }
};

// The names stand in the order of the variant's alternatives, so name and alternative pair up by
// position.
template <>
struct External<WriteModeVariant> {
  static constexpr std::string_view expecting = "enum WriteMode";
  static constexpr std::array<std::string_view, 3> names{"CreateNew", "Replace", "IfRevision"};
};

// WriteMode is a kind plus a revision, while the wire form is an enum with an optional payload.
// Both directions therefore pass through WriteModeVariant, which has the shape the record layer
// can tag.
template <>
struct Codec<WriteMode> {
  static constexpr std::string_view expecting = "enum WriteMode";
  static bool read(Reader& r, WriteMode& out) {
    WriteModeVariant mode;
    if (!Codec<WriteModeVariant>::read(r, mode)) return false;
    // Relies on WriteMode::Kind numbering CreateNew, Replace and IfRevision as 0, 1 and 2. For
    // example, "Replace" selects alternative 1 and so becomes Kind 1.
    out.kind = static_cast<WriteMode::Kind>(mode.index());
    // The other two modes carry no text and leave out.revision as it was, so readers of a
    // WriteMode should look at the kind first.
    if (auto* revision = std::get_if<IfRevision>(&mode)) out.revision = std::move(revision->revision);
    return true;
  }
  // Chooses the alternative by enumerator, not by number. A revision held alongside CreateNew or
  // Replace is dropped from the output.
  static void write(Emitter& w, const WriteMode& v) {
    switch (v.kind) {
      case WriteMode::Kind::CreateNew: Codec<WriteModeVariant>::write(w, CreateNew{}); break;
      case WriteMode::Kind::Replace: Codec<WriteModeVariant>::write(w, Replace{}); break;
      case WriteMode::Kind::IfRevision: Codec<WriteModeVariant>::write(w, IfRevision{v.revision}); break;
    }
  }
};

// The tags of all requests, in the order of the alternatives of RequestVariant: "Generation"
// belongs to index 0 and "Abort" to index 22. A new request needs its name at the matching
// position and a larger array size; a size raised without a name compiles and leaves an empty tag
// at the end.
template <>
struct External<RequestVariant> {
  static constexpr std::string_view expecting = "enum Request";
  static constexpr std::array<std::string_view, 23> names{
      "Generation", "DirectoryBindingVersion", "InstanceVersion", "Instance", "DirectoryProof",
      "CreateBoundDirectory", "RemoveBoundDirectory", "Stat", "List", "OpenRead", "Read", "BeginWrite", "Write",
      "Mkdir", "Rename", "Delete", "BeginDirectory", "StageMkdir", "StageBeginWrite", "StagePublishChild",
      "Commit", "CommitBefore", "Abort"};
};

// Request is a struct around the variant, so this codec just unwraps it. Having a codec for the
// struct lets a request contain another one: Instance comes back here through NestedRequestCodec.
template <>
struct Codec<Request> {
  static constexpr std::string_view expecting = "enum Request";
  static bool read(Reader& r, Request& out) { return Codec<RequestVariant>::read(r, out.value); }
  static void write(Emitter& w, const Request& v) { Codec<RequestVariant>::write(w, v.value); }
};

// The nested request of Instance, held by pointer.
struct NestedRequestCodec {
  static constexpr std::string_view expecting = "enum Request";
  // The request is built as a mutable object and published as a pointer to const only once it has
  // been read whole. On failure, out keeps its former value. Nothing here refuses an Instance
  // within an Instance: the depth limit of the scan bounds the recursion, and dispatch turns such
  // a request down.
  static bool read(Reader& r, std::shared_ptr<const Request>& out) {
    auto nested = std::make_shared<Request>();
    if (!Codec<Request>::read(r, *nested)) return false;
    out = std::move(nested);
    return true;
  }
  // Dereferences without a check, so v must hold a request. A successful read provides one.
  static void write(Emitter& w, const std::shared_ptr<const Request>& v) { Codec<Request>::write(w, *v); }
};

// The request field names its codec explicitly because the member is a shared pointer, not a
// Request.
template <>
struct Record<req::Instance> {
  static constexpr std::string_view expecting = "struct variant Request::Instance";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields =
      std::make_tuple(field<&req::Instance::root>("root"), field<&req::Instance::proof>("proof"),
                      field<&req::Instance::request, NestedRequestCodec>("request"));
};

// The parent can be empty as well as set: dispatch passes it in the same place where an Mkdir
// inside an instance passes std::nullopt.
template <>
struct Record<req::CreateBoundDirectory> {
  static constexpr std::string_view expecting = "struct variant Request::CreateBoundDirectory";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&req::CreateBoundDirectory::path>("path"),
                                                 field<&req::CreateBoundDirectory::parent>("parent"));
};

// The proof is read by the strict record above, so an unknown member inside it is refused although
// this record skips unknown members of its own.
template <>
struct Record<req::RemoveBoundDirectory> {
  static constexpr std::string_view expecting = "struct variant Request::RemoveBoundDirectory";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&req::RemoveBoundDirectory::path>("path"),
                                                 field<&req::RemoveBoundDirectory::proof>("proof"));
};

// The limit is taken as sent. No range is applied to it here or in dispatch, which hands after and
// limit straight to list_directory.
template <>
struct Record<req::List> {
  static constexpr std::string_view expecting = "struct variant Request::List";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&req::List::path>("path"), field<&req::List::after>("after"),
                                                 field<&req::List::limit>("limit"));
};

// Decoding puts no bound on size; dispatch_reading compares it with kMaxTransfer before it
// allocates a buffer.
template <>
struct Record<req::Read> {
  static constexpr std::string_view expecting = "struct variant Request::Read";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields =
      std::make_tuple(field<&req::Read::offset>("offset"), field<&req::Read::size>("size"));
};

// The mode goes through Codec<WriteMode>, so it takes the tagged form, with a payload just for
// IfRevision.
template <>
struct Record<req::BeginWrite> {
  static constexpr std::string_view expecting = "struct variant Request::BeginWrite";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields =
      std::make_tuple(field<&req::BeginWrite::path>("path"), field<&req::BeginWrite::mode>("mode"));
};

// The length of data is checked in dispatch_writing, after the whole payload has been decoded into
// memory.
template <>
struct Record<req::Write> {
  static constexpr std::string_view expecting = "struct variant Request::Write";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&req::Write::data>("data"));
};

template <>
struct Record<req::Rename> {
  static constexpr std::string_view expecting = "struct variant Request::Rename";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&req::Rename::from>("from"), field<&req::Rename::to>("to"));
};

// Both directory and expected are handed on by dispatch unchanged, to the plain and to the scoped
// delete alike.
template <>
struct Record<req::Delete> {
  static constexpr std::string_view expecting = "struct variant Request::Delete";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields =
      std::make_tuple(field<&req::Delete::path>("path"), field<&req::Delete::directory>("directory"),
                      field<&req::Delete::expected>("expected"));
};

// Passed as it stands to Writer::commit, where a plain Commit passes std::nullopt.
template <>
struct Record<req::CommitBefore> {
  static constexpr std::string_view expecting = "struct variant Request::CommitBefore";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::make_tuple(field<&req::CommitBefore::unix_ms>("unix_ms"));
};

// Wraps a request as {"generation":...,"request":...}. A bare request has its tag at the place of
// these two keys, which is how the two shapes of a call differ.
template <>
struct Record<Scoped> {
  static constexpr std::string_view expecting = "struct Scoped";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields =
      std::make_tuple(field<&Scoped::generation>("generation"), field<&Scoped::request>("request"));
};

// ---- reply records --------------------------------------------------------

template <>
struct UnitEnum<EntryKind> {
  // Indexed by enumerator like the other name tables, but these names are lower case on the wire.
  static constexpr std::array<std::string_view, 3> names{"file", "directory", "other"};
};

// The key "modifiedMs" differs from its member name; a rename in either place must leave the key
// alone, since the peer reads it.
template <>
struct Record<FileEntry> {
  static constexpr std::string_view expecting = "struct FileEntry";
  static constexpr auto fields =
      std::make_tuple(field<&FileEntry::name>("name"), field<&FileEntry::kind>("kind"),
                      field<&FileEntry::size>("size"), field<&FileEntry::modified_ms>("modifiedMs"),
                      field<&FileEntry::revision>("revision"), field<&FileEntry::identity>("identity"));
};

// Used for the value under "Err", where kind holds a name such as "NotFound" and message the
// display text.
template <>
struct Record<ResponseError> {
  static constexpr std::string_view expecting = "struct ResponseError";
  static constexpr auto fields =
      std::make_tuple(field<&ResponseError::kind>("kind"), field<&ResponseError::message>("message"));
};

// The reply value is written without a tag; it is never read here.
template <>
struct Codec<ResponseValue> {
  static constexpr std::string_view expecting = "a response value";
  // An untagged value does not say which alternative it stands for, so reading is refused
  // outright.
  static bool read(Reader& r, ResponseValue&) { return r.fail_unplaced("response values are not read"); }
  static void write(Emitter& w, const ResponseValue& v) {
    // The visit picks the form by the type held, and the peer has to know from its own request
    // what to expect.
    std::visit(
        [&](const auto& value) {
          using T = std::remove_cvref_t<decltype(value)>;
          // A reply without content becomes null, so the success of an Mkdir is {"Ok":null}.
          if constexpr (std::is_same_v<T, Nothing>) {
            w.null();
          } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
            // Bytes name their codec outright, so the form of a Read reply is set here and does
            // not depend on what Codec does for a vector.
            SequenceCodec<std::uint8_t>::write(w, value);
          } else {
            Codec<T>::write(w, value);
          }
        },
        v);
  }
};

// Dereferences the borrowed pointer and adds nothing around the value; the "Ok" tag comes from the
// External table of the reply.
template <>
struct Codec<OkReply> {
  [[maybe_unused]] static constexpr std::string_view expecting = "a response value";
  static bool read(Reader& r, OkReply&) { return r.fail_unplaced("response values are not read"); }
  static void write(Emitter& w, const OkReply& v) { Codec<ResponseValue>::write(w, *v.value); }
};

// Passes through to the record of ResponseError, so kind and message sit directly under "Err".
template <>
struct Codec<ErrReply> {
  [[maybe_unused]] static constexpr std::string_view expecting = "struct ResponseError";
  static bool read(Reader& r, ErrReply& out) { return Codec<ResponseError>::read(r, out.error); }
  static void write(Emitter& w, const ErrReply& v) { Codec<ResponseError>::write(w, v.error); }
};

// Pairs "Ok" with OkReply and "Err" with ErrReply by position, which must agree with the order of
// the variant in encode_response.
template <>
struct External<std::variant<OkReply, ErrReply>> {
  [[maybe_unused]] static constexpr std::string_view expecting = "enum Response";
  static constexpr std::array<std::string_view, 2> names{"Ok", "Err"};
};

}  // namespace core::json

namespace quillet {

// Tries the bare request first, then the scoped one, and accepts the first shape that fits the
// whole body. Why a shape failed is not kept, so a misspelt field within a known request ends in
// the general message at the bottom.
Result<Call> decode_call(std::string_view body) {
  namespace json = core::json;
  // Requests may nest up to 128 levels; one more is refused. Each shape is
  // read from its own scan of the body: the values a shape does not read are
  // passed over, not kept for the other.
  constexpr unsigned kDepth = 128;
  {
    json::EventStream stream = json::tokenize(body, kDepth);
    json::Reader r(stream);
    Request bare;
    // expect_end is part of the match: a complete request followed by further data does not count.
    // A bare call has no generation, which std::nullopt records.
    if (json::Codec<Request>::read(r, bare) && json::expect_end(r)) return Call{std::nullopt, std::move(bare)};
  }
  {
    json::EventStream stream = json::tokenize(body, kDepth);
    json::Reader r(stream);
    Scoped scoped;
    // Scoped is a fresh object here, so nothing half-read by the first attempt can leak into the
    // result.
    if (json::Codec<Scoped>::read(r, scoped) && json::expect_end(r)) {
      return Call{std::move(scoped.generation), std::move(scoped.request)};
    }
  }
  // A syntax fault is reported as such; a well-formed body fits no shape.
  if (auto fault = json::syntax_fault(body, kDepth)) return fail(ErrorKind::InvalidData, std::move(*fault));
  // Reached when the body is valid JSON within the depth limit but matches neither shape.
  return fail(ErrorKind::InvalidData, "data did not match any variant of untagged enum Call");
}

// Turns the outcome of a request into a reply body. Failed requests are encoded as well, so an
// error returned from here means that the reply itself could not be sent as a frame.
Result<std::string> encode_response(const Response& response) {
  namespace json = core::json;
  using Reply = std::variant<OkReply, ErrReply>;
  // Points into response, which outlives reply because both last until this function returns. The
  // error branch copies its texts instead.
  Reply reply = response ? Reply(OkReply{&*response})
                         : Reply(ErrReply{ResponseError{std::string(kind_name(response.error().kind())),
                                                        response.error().message()}});
  std::string body = json::write_text<Reply>(reply);
  // The limit applies to the encoded text, whose length is known only after writing. A body of
  // exactly kMaxFrameBody bytes still passes.
  if (body.size() > kMaxFrameBody) return fail(ErrorKind::InvalidInput, "oversized IPC frame");
  return body;
}

}  // namespace quillet
