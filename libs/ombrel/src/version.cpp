// The frame protocol version this kit speaks.
namespace ombrel {
extern const unsigned kIpcMajor;
const unsigned kIpcMajor = 1;
}  // namespace ombrel
