#pragma once
#include <string>
#include <tss2/tss2_common.h>

namespace tavek {

// One line of English describing a TSS2 response code, without its layer.
std::string rc_text(TSS2_RC rc);

// Structural rendering of a response code (format and fields), used only
// after the label "invalid NV index: ", e.g.
// "(TSS2 response code 0x000001cb: layer 0, format one, error 0x0b, parameter 1)".
std::string rc_structure(TSS2_RC rc);

}  // namespace tavek
