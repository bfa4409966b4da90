// config_text.h: property tables for the plain configuration records.
//
// A record class is bound from one list of rows (name, member pointer, docstring). The member's
// type picks its Python behaviour: a char array is a text member of that capacity, an integer
// keeps the binding layer's range-checked conversion of its width, bool the standard bool
// conversion. A row may name a codec of its own for members whose Python form differs from
// their stored form.
#ifndef ZVO_PYTHON_CONFIG_TEXT_H
#define ZVO_PYTHON_CONFIG_TEXT_H

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

namespace zvo_py {

// ---- docstrings ----------------------------------------------------------------------------
//
// Docstrings are kept with the indentation they carry in the interface: a leading newline and
// `lead` spaces before the text, a newline and `trail` spaces after it.
#define ZVO_SP5 "     "
#define ZVO_SP8 ZVO_SP5 "   "
#define ZVO_SP9 ZVO_SP5 "    "
#define ZVO_SP12 ZVO_SP8 "    "
#define ZVO_SP13 ZVO_SP9 "    "
#define ZVO_SP16 ZVO_SP8 ZVO_SP8
#define ZVO_SP20 ZVO_SP16 "    "
#define ZVO_DOC(lead, text, trail) "\n" lead text "\n" trail

// ---- text members --------------------------------------------------------------------------

// Stores at most capacity - 1 bytes of value followed by a NUL. Longer values are cut silently,
// byte-wise (a cut may split a UTF-8 sequence); the bytes after the NUL are left as they were.
void store_text(char* member, std::size_t capacity, const std::string& value);

// The bytes up to the first NUL (or the whole array if it holds none), decoded as strict UTF-8;
// invalid bytes raise UnicodeDecodeError and stay stored.
pybind11::str load_text(const char* member, std::size_t capacity);

// Text produced by the store (a record's text form), decoded like a text member.
pybind11::str decode_text(const std::string& text);

// ---- codecs: stored member <-> Python value ------------------------------------------------

// Integers and flags travel as they are; the binding layer's casters check width and sign.
template <typename Member>
struct plain_codec {
  using argument = Member;
  static Member get(const Member& member) { return member; }
  static void set(Member& member, Member value) { member = value; }
};

template <std::size_t N>
struct plain_codec<char[N]> {
  using argument = const std::string&;  // str (as UTF-8), bytes or bytearray
  static pybind11::str get(const char (&member)[N]) { return load_text(member, N); }
  static void set(char (&member)[N], const std::string& value) { store_text(member, N, value); }
};

// ---- property rows -------------------------------------------------------------------------

template <typename Record, typename Member, typename Codec>
struct property_row {
  const char* name;
  Member Record::*member;
  const char* doc;
};

template <typename Record, typename Member>
property_row<Record, Member, plain_codec<Member>> row(const char* name, Member Record::*member,
                                                      const char* doc) {
  return {name, member, doc};
}

template <typename Codec, typename Record, typename Member>
property_row<Record, Member, Codec> row_with(const char* name, Member Record::*member,
                                             const char* doc) {
  return {name, member, doc};
}

template <typename Class, typename Record, typename Member, typename Codec>
void def_row(Class& cls, const property_row<Record, Member, Codec>& r) {
  Member Record::*member = r.member;
  cls.def_property(
      r.name, [member](const Record& record) { return Codec::get(record.*member); },
      [member](Record& record, typename Codec::argument value) {
        Codec::set(record.*member, value);
      },
      r.doc);
}

// Defines one read-write property per row, in row order.
template <typename Class, typename... Rows>
void def_properties(Class& cls, const Rows&... rows) {
  (def_row(cls, rows), ...);
}

}  // namespace zvo_py

#endif  // ZVO_PYTHON_CONFIG_TEXT_H
