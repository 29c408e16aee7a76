#include "base/webauthn/cbor.h"

#include <cbor.h>

#include <limits>
#include <set>
#include <tuple>
#include <utility>

#include "base/text/text.h"

namespace tavermoss::base::webauthn::cbor {
namespace {

// One open array or map, collecting its items until the announced count is reached.
struct Frame {
  Kind type = Kind::Array;
  uint64_t remaining = 0;  // items still to come (a map counts keys and values)
  std::vector<Value> items;
  std::set<std::tuple<Kind, uint64_t, std::string>> keys;  // map keys seen so far
};

// The state the streaming decoder's callbacks work on. Each call of cbor_stream_decode
// reports one head (or one whole definite string); the callbacks turn it into a value or a
// new frame.
struct Builder {
  std::vector<Frame> stack;
  std::optional<Value> root;
  std::optional<Error> err;
  size_t available = 0;  // bytes from the current head to the end of the input
  size_t events = 0;     // callbacks made, so a head that produced none is noticed

  void fail(std::string text) {
    if (!err) err = Error::WithCode(ErrInvalid, "webauthn: invalid CBOR: " + std::move(text));
  }

  // Places a complete value into the innermost open container, closing every container it
  // completes.
  void emit(Value v) {
    if (err) return;
    while (true) {
      if (stack.empty()) {
        root = std::move(v);
        return;
      }
      Frame& f = stack.back();
      if (f.type == Kind::Map && f.items.size() % 2 == 0) {
        if (v.Type != Kind::Unsigned && v.Type != Kind::Negative && v.Type != Kind::Text) {
          fail("map key is neither an integer nor text");
          return;
        }
        if (!f.keys.emplace(v.Type, v.Number, v.Bytes).second) {
          fail("repeated map key");
          return;
        }
      }
      f.items.push_back(std::move(v));
      if (--f.remaining > 0) return;
      Value done;
      done.Type = f.type;
      done.Items = std::move(f.items);
      stack.pop_back();
      v = std::move(done);
    }
  }

  void open(Kind type, size_t count) {
    if (err) return;
    if (count == 0) {
      Value empty;
      empty.Type = type;
      emit(std::move(empty));
      return;
    }
    if (stack.size() >= static_cast<size_t>(kMaxDepth)) {
      fail("nested too deeply");
      return;
    }
    // Every item takes at least one byte, so a count beyond the input is a lie; refusing it
    // here also keeps the doubled map count from overflowing.
    const size_t limit = type == Kind::Map ? available / 2 : available;
    if (count > limit) {
      fail("container announces more items than the input holds");
      return;
    }
    Frame f;
    f.type = type;
    f.remaining = type == Kind::Map ? uint64_t{count} * 2 : uint64_t{count};
    stack.push_back(std::move(f));
  }

  void number(Kind type, uint64_t n) {
    Value v;
    v.Type = type;
    v.Number = n;
    emit(std::move(v));
  }
};

Builder& self(void* ctx) {
  auto& b = *static_cast<Builder*>(ctx);
  ++b.events;
  return b;
}

void onUint8(void* ctx, uint8_t n) { self(ctx).number(Kind::Unsigned, n); }
void onUint16(void* ctx, uint16_t n) { self(ctx).number(Kind::Unsigned, n); }
void onUint32(void* ctx, uint32_t n) { self(ctx).number(Kind::Unsigned, n); }
void onUint64(void* ctx, uint64_t n) { self(ctx).number(Kind::Unsigned, n); }
void onNegint8(void* ctx, uint8_t n) { self(ctx).number(Kind::Negative, n); }
void onNegint16(void* ctx, uint16_t n) { self(ctx).number(Kind::Negative, n); }
void onNegint32(void* ctx, uint32_t n) { self(ctx).number(Kind::Negative, n); }
void onNegint64(void* ctx, uint64_t n) { self(ctx).number(Kind::Negative, n); }

void onBytes(void* ctx, cbor_data data, size_t size) {
  Value v;
  v.Type = Kind::Bytes;
  v.Bytes.assign(reinterpret_cast<const char*>(data), size);
  self(ctx).emit(std::move(v));
}

void onText(void* ctx, cbor_data data, size_t size) {
  Value v;
  v.Type = Kind::Text;
  v.Bytes.assign(reinterpret_cast<const char*>(data), size);
  if (!text::ValidUTF8(v.Bytes)) {
    self(ctx).fail("text string is not UTF-8");
    return;
  }
  self(ctx).emit(std::move(v));
}

void onArray(void* ctx, size_t count) { self(ctx).open(Kind::Array, count); }
void onMap(void* ctx, size_t count) { self(ctx).open(Kind::Map, count); }

void onBool(void* ctx, bool b) {
  Value v;
  v.Type = Kind::Bool;
  v.Boolean = b;
  self(ctx).emit(std::move(v));
}

void onNull(void* ctx) { self(ctx).emit(Value{}); }

void onIndefinite(void* ctx) { self(ctx).fail("indefinite length"); }
void onBreak(void* ctx) { self(ctx).fail("unexpected break"); }
void onTag(void* ctx, uint64_t) { self(ctx).fail("tagged item"); }
void onFloat(void* ctx, float) { self(ctx).fail("floating-point value"); }
void onDouble(void* ctx, double) { self(ctx).fail("floating-point value"); }
void onUndefined(void* ctx) { self(ctx).fail("undefined value"); }

cbor_callbacks makeCallbacks() {
  cbor_callbacks cb = cbor_empty_callbacks;
  cb.uint8 = onUint8;
  cb.uint16 = onUint16;
  cb.uint32 = onUint32;
  cb.uint64 = onUint64;
  cb.negint8 = onNegint8;
  cb.negint16 = onNegint16;
  cb.negint32 = onNegint32;
  cb.negint64 = onNegint64;
  cb.byte_string = onBytes;
  cb.byte_string_start = onIndefinite;
  cb.string = onText;
  cb.string_start = onIndefinite;
  cb.array_start = onArray;
  cb.indef_array_start = onIndefinite;
  cb.map_start = onMap;
  cb.indef_map_start = onIndefinite;
  cb.tag = onTag;
  cb.float2 = onFloat;
  cb.float4 = onFloat;
  cb.float8 = onDouble;
  cb.undefined = onUndefined;
  cb.null = onNull;
  cb.boolean = onBool;
  cb.indef_break = onBreak;
  return cb;
}

}  // namespace

std::optional<int64_t> Value::Int() const {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (Type == Kind::Unsigned && Number <= kMax) return static_cast<int64_t>(Number);
  if (Type == Kind::Negative && Number <= kMax) return -1 - static_cast<int64_t>(Number);
  return std::nullopt;
}

const Value* Value::Find(int64_t key) const {
  if (Type != Kind::Map) return nullptr;
  for (size_t i = 0; i + 1 < Items.size(); i += 2) {
    if (Items[i].Int() == key) return &Items[i + 1];
  }
  return nullptr;
}

const Value* Value::Find(std::string_view key) const {
  if (Type != Kind::Map) return nullptr;
  for (size_t i = 0; i + 1 < Items.size(); i += 2) {
    if (Items[i].Type == Kind::Text && Items[i].Bytes == key) return &Items[i + 1];
  }
  return nullptr;
}

Result<Value> DecodeFirst(std::string_view data, size_t& consumed) {
  static const cbor_callbacks callbacks = makeCallbacks();
  consumed = 0;
  Builder b;
  const auto* bytes = reinterpret_cast<cbor_data>(data.data());
  size_t pos = 0;
  while (!b.root) {
    if (pos >= data.size()) return Error::WithCode(ErrInvalid, "webauthn: invalid CBOR: input ends inside an item");
    b.available = data.size() - pos;
    const size_t before = b.events;
    const cbor_decoder_result r = cbor_stream_decode(bytes + pos, data.size() - pos, &callbacks, &b);
    if (r.status == CBOR_DECODER_NEDATA) {
      return Error::WithCode(ErrInvalid, "webauthn: invalid CBOR: input ends inside an item");
    }
    // A head the decoder accepted without reporting it (a simple value it has no callback
    // for) would otherwise vanish from the tree.
    if (r.status != CBOR_DECODER_FINISHED || r.read == 0 || b.events == before) {
      return Error::WithCode(ErrInvalid, "webauthn: invalid CBOR: malformed item");
    }
    if (b.err) return *b.err;
    pos += r.read;
  }
  consumed = pos;
  return std::move(*b.root);
}

Result<Value> Decode(std::string_view data) {
  size_t consumed = 0;
  auto v = DecodeFirst(data, consumed);
  if (!v) return v.error();
  if (consumed != data.size())
    return Error::WithCode(ErrInvalid, "webauthn: invalid CBOR: trailing bytes after the item");
  return v;
}

}  // namespace tavermoss::base::webauthn::cbor
