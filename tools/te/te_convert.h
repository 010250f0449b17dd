// Converts PE32 and PE32+ images to TE images.
//
// The TE header replaces everything before the section table (StrippedSize
// bytes). A loader places TE file bytes so that file offset equals RVA minus
// the TE adjustment (StrippedSize - 40), so the converter first lays the
// image out with every section's data at a file offset equal to its RVA:
// the bytes a loader copies (VirtualSize of them, or the raw size when that
// is smaller or VirtualSize is 0), so raw sizes rounded up to the file
// alignment may overlap the next section. Debug entries are updated to the
// new file offsets; CodeView data that is only in the file is mapped behind
// the last section, which grows to hold it. The resource directory and
// everything but the relocation and debug directories are dropped, as the TE
// format has no room for them. A relocatable image without a relocation
// directory is refused: as TE it could not be told from one that cannot be
// rebased.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace te {

// True and the TE bytes in *out, or false with the reason in *error.
bool ConvertPeToTe(const std::vector<uint8_t>& pe, std::vector<uint8_t>* out, std::string* error);

}  // namespace te
