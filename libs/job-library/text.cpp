#include "job-library/text.hpp"

#include <algorithm>

#include "cnc-gcode/white_space.hpp"

namespace job_library::text {

namespace gc = cnc_gcode::gcode;

Parsed Parsed::parse(std::string_view bytes) {
  Parsed p;
  p.assign(bytes);
  return p;
}

void Parsed::assign(std::string_view bytes) {
  {
    std::string storage;
    const std::string_view decoded = gc::decode(bytes, storage);
    if (decoded.data() == bytes.data())
      text.assign(bytes);
    else
      text = std::move(storage);
  }
  builtin = gc::builtin(cnc_gcode::text::trim(text));
  code = gc::strip_comments(text);
  tokens.clear();
  words.clear();
  g.clear();
  m.clear();
  has_expression = false;
  if (code.find('[') != std::string::npos) {
    has_expression = true;
    return;
  }
  if (builtin) {
    has_expression = builtin->kind == Builtin::Kind::Expression && !builtin->text.empty();
    return;
  }
  gc::tokens(code, tokens);
  words.reserve(tokens.size());
  for (const auto& t : tokens) {
    words.push_back(Word{t.letter, t.value});
    if (!t.value) continue;
    if (t.letter == 'G')
      g.push_back(gc::code_of(*t.value));
    else if (t.letter == 'M')
      m.push_back(gc::code_of(*t.value));
  }
}

std::string Parsed::shown() const { return std::string(cnc_gcode::text::trim(text)); }

bool Parsed::has_m(std::int64_t c) const { return std::find(m.begin(), m.end(), c) != m.end(); }
bool Parsed::has_g(std::int64_t c) const { return std::find(g.begin(), g.end(), c) != g.end(); }

}  // namespace job_library::text
