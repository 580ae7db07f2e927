#pragma once
// The pairing URI drawn as an SVG QR code for the status window.

#include <string>
#include <string_view>

namespace qorvex::lib {

// SVG markup (no XML declaration) of a QR code of the text's bytes at
// error-correction level M in the smallest version that holds them, with a
// quiet zone of 4 modules and a picture of at least 260 px square. Empty when
// the text does not fit version 40; never throws.
std::string render_pairing_qr(std::string_view text);

}  // namespace qorvex::lib
