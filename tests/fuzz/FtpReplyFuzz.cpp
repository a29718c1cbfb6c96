// Arbitrary bytes as what an FTP server says on the control connection, handed
// to the client's reply reader in pieces whose sizes come from the input, while
// the client waits for the greeting, the reply to PASV or the replies of RETR. Each line is also read on its
// own as a reply code and as a passive reply. Beyond not crashing: codes are three-digit numbers, a passive
// port is 1-65535, and a request that ended did so once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/NetFtp.h"
#include "platform/MessageQueue.h"

namespace {

class TFeedSession : public quarrion::TCustomFtpSession {
 public:
  void Begin(bool passive, bool lfAlone, bool greeting, bool transfer, bool owed) {
    SetPassive(passive);
    Options = lfAlone ? quarrion::ftpAcceptLF : 0;
    // As after "PASV" went out inside a listing request.
    FControlConnected = true;
    FMultiStep = true;
    FNextRequestSet = false;
    FRequestType = quarrion::ftpRqDir;
    FCurrentStep = quarrion::ftpFctPort;
    FOkResponses.assign({passive ? 227 : 200});
    FNext = &TFeedSession::CheckReply;
    FRequestDoneFlag = false;
    if (transfer) {
      // As after "RETR" went out and the data connection already closed.
      FCurrentStep = quarrion::ftpFctGet;
      FDataCommand = "RETR";
      FTransferReplyDone = false;
      FReceiveClosed = true;
      FNext = &TFeedSession::ReceiveFirstReply;
    }
    // A reply still owed to a transfer that ended early.
    FRepliesToDrop = owed ? 1 : 0;
    SetState(greeting ? quarrion::ftpWaitingBanner : quarrion::ftpWaitingResponse);
  }
  void Feed(const char* data, int len) { AcceptReplyBytes(data, len); }
  int Held() const { return FReceiveLen; }
  int Ended() const { return FPendingDoneMessages; }
};

void CheckLine(std::string_view line) {
  bool continued = false;
  const int code = quarrion::TCustomFtpSession::ReplyCode(line, &continued);
  if (code < -1 || code > 999) std::abort();
  if (code == -1 && continued) std::abort();
  const int port = quarrion::TCustomFtpSession::ParsePasvReply(line);
  if (port < 0 || port > 65535) std::abort();
  if (port != 0 && code != 227) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool passive = (data[0] & 1) != 0;
  const bool lfAlone = (data[0] & 2) != 0;
  const size_t piece = 1 + static_cast<size_t>(data[1]) * ((data[0] & 0x80) ? 40 : 1);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  for (size_t p = 0; p <= bytes.size();) {
    const size_t end = bytes.find('\n', p);
    CheckLine(bytes.substr(p, end == std::string_view::npos ? std::string_view::npos : end - p));
    if (end == std::string_view::npos) break;
    p = end + 1;
  }

  {
    TFeedSession ftp;
    ftp.Begin(passive, lfAlone, (data[0] & 4) != 0, (data[0] & 8) != 0, (data[0] & 16) != 0);
    for (size_t p = 0; p < bytes.size();) {
      const size_t n = std::min(piece, bytes.size() - p);
      ftp.Feed(bytes.data() + p, static_cast<int>(n));
      p += n;
      if (ftp.Held() < 0 || ftp.Held() >= 4096) std::abort();
    }
    if (ftp.Ended() > 1) std::abort();
  }
  platform::PumpPending();
  return 0;
}
