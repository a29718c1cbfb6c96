// Reads arbitrary bytes as a sequence of typed values, the way a damaged
// project file would be read: the only failure allowed is EReadError, and
// whatever reads cleanly must write back to the very same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/uClientUnit.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the order of primitives, the rest is the file.
  const uint8_t plan = data[0];
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  quarrion::TMemoryStream in(bytes);
  quarrion::TMemoryStream out;
  try {
    for (unsigned step = 0; in.Position() < in.Size(); ++step) {
      const int64_t before = in.Position();
      switch ((plan + step) % 6) {
        case 0:
          quarrion::WriteStr(out, quarrion::ReadStr(in));
          break;
        case 1:
          quarrion::WriteInt(out, quarrion::ReadInt(in));
          break;
        case 2:
          quarrion::WriteCard(out, quarrion::ReadCard(in));
          break;
        case 3: {
          // Copy the bits, not the value: NaN payloads must survive.
          const double d = quarrion::ReadDouble(in);
          quarrion::WriteDouble(out, d);
          break;
        }
        case 4:
          quarrion::WriteWord(out, quarrion::ReadWord(in));
          break;
        default:
          quarrion::WriteByte(out, quarrion::ReadByte(in));
          break;
      }
      Check(in.Position() > before);
    }
    Check(out.Bytes() == bytes);
  } catch (const quarrion::EReadError&) {
    // The data ended inside a value: what was read so far must still match.
    Check(bytes.compare(0, out.Bytes().size(), out.Bytes()) == 0);
  }
  return 0;
}
