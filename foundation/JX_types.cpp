/*
 * Defines the fixed name tables declared in the header and turns a project state number into its
 * display text.
 */
#include "foundation/JX_types.h"

namespace quarrion {

const std::array<const char*, 8> IdentifyAsNames = {
    "Netscape Navigator 3.0",          "Netscape Communicator 4.7",
    "Netscape 6.0",                    "Microsoft Internet Explorer 3.0",
    "Microsoft Internet Explorer 4.0", "Microsoft Internet Explorer 5.0",
    "Microsoft Internet Explorer 6.0", "Anonymous"};

const std::array<const char*, 4> SizeUnitNames = {"B", "KB", "MB", "GB"};

// Indexed by item display state, matching the list colour index; states 0 and 2 both read "None".
const std::array<const char*, 8> ItemDisplayStateNames = {"None",     "Filtered", "None",  "Saved",
                                                          "Parsed",   "Canceled", "Error", "Downloading"};

std::string DownloadStatusToText(int32_t state) {
  static const char* const kTexts[] = {"Idle",        "Ready",     "Downloading...", "Stopping...",
                                       "Stopped",     "Pausing...", "Paused",        "Completed",
                                       "Completed",   "File Error!", "Downloading..."};
  // Higher bits are dropped, so 0x87 reads as 7, "Completed"; 11 through 127 give an empty text.
  const int32_t s = state & 0x7F;
  return s < 11 ? kTexts[s] : std::string();
}

}  // namespace quarrion
