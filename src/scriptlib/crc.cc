/*
 * Computes table-driven reflected CRCs and offers them to scripts. ReflectedTable turns a
 * polynomial into 256 entries and Update folds data through them one byte at a time; the checksum
 * classes differ in width and in whether they invert the result. CrcTables keeps the tables of the
 * polynomials seen so far, while the Modbus table is fixed. AttachCrc wraps these in script
 * functions that check their arguments first, then sum the Buffer's bytes in place.
 */
#include "scriptlib/crc.h"

#include "base/format.h"
#include "scriptlib/buffer.h"

namespace trel::scriptlib {

namespace {

template <class T>
std::array<T, 256> ReflectedTable(T poly) {
  std::array<T, 256> tab{};
  for (unsigned i = 0; i < 256; ++i) {
    T crc = static_cast<T>(i);
    // Each step shifts out one bit and folds in poly if that bit was 1. Entry 128 shifts down to 1
    // in seven steps, and the eighth leaves poly itself.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<T>((crc >> 1) ^ poly) : static_cast<T>(crc >> 1);
    tab[i] = crc;
  }
  return tab;
}

template <class T>
T Update(const std::array<T, 256>& tab, T crc, std::string_view data) {
  // The low byte picks the entry and the rest moves down. With the 0xA001 table, start 0xFFFF and
  // byte 0x7F, index 0x80 holds 0xA001, and XOR with 0x00FF gives 0xA0FE.
  for (unsigned char b : data) crc = static_cast<T>(tab[(crc ^ b) & 0xFF] ^ (crc >> 8));
  return crc;
}

}  // namespace

const std::array<uint16_t, 256> kCrcModbusTab = ReflectedTable<uint16_t>(0xA001);

uint16_t CrcModbus(std::string_view data) { return Update<uint16_t>(kCrcModbusTab, 0xFFFF, data); }

template <class T>
std::shared_ptr<const typename CrcTables<T>::Table> CrcTables<T>::ComputeIfAbsent(T poly) {
  {
    std::shared_lock read(map_mu_);
    auto it = tabs_.find(poly);
    if (it != tabs_.end()) return it->second;
  }
  // Taken before map_mu_ and held across the build, while map_mu_ is free, so lookups of finished
  // tables go on meanwhile.
  std::lock_guard<std::mutex> build(lock_);
  {
    // Another caller may have built it while this one waited.
    std::shared_lock read(map_mu_);
    auto it = tabs_.find(poly);
    if (it != tabs_.end()) return it->second;
  }
  auto tab = std::make_shared<const Table>(ReflectedTable<T>(poly));
  std::unique_lock write(map_mu_);
  tabs_.emplace(poly, tab);
  return tab;
}

// ComputeIfAbsent is defined here and not in the header, so each width used elsewhere needs an
// instantiation.
template class CrcTables<uint16_t>;
template class CrcTables<uint32_t>;
template class CrcTables<uint64_t>;

uint16_t Crc16::Checksum(std::string_view data, uint16_t poly) {
  auto tab = tabs_.ComputeIfAbsent(poly);
  return Update<uint16_t>(*tab, 0xFFFF, data);
}

uint32_t Crc32::Checksum(std::string_view data, uint32_t poly) {
  auto tab = tabs_.ComputeIfAbsent(poly);
  // The final inversion makes the sum of no data 0, where Crc16 gives 0xFFFF.
  return ~Update<uint32_t>(*tab, 0xFFFFFFFFu, data);
}

uint64_t Crc64::Checksum(std::string_view data, uint64_t poly) {
  auto tab = tabs_.ComputeIfAbsent(poly);
  return ~Update<uint64_t>(*tab, ~uint64_t{0}, data);
}

namespace {

// The argument checks shared by the four functions. On failure the runtime
// is interrupted and the function still returns (undefined).
bool CheckData(const engine::CallArgs& args) {
  engine::JsValue data = args.arg(0);
  if (IsBuffer(data)) return true;
  args.runtime().Interrupt(base::Errorf("data 参数不是有效的 Buffer 对象, %+v", data.ToHost()));
  return false;
}

bool CheckPoly(const engine::CallArgs& args) {
  if (args.arg(1).IsValid()) return true;
  args.runtime().Interrupt(base::Error("无效的二项式"));
  return false;
}

// The bytes of a valid Buffer; a Buffer that BufferToBytes refuses (an
// empty one, for instance) sums as no bytes.
std::string_view BytesOf(const engine::CallArgs& args) {
  auto bytes = BufferToBytes(args.arg(0));
  return bytes.ok() ? *bytes : std::string_view();
}

}  // namespace

base::Status AttachCrc(engine::Runtime& rt) {
  engine::Runtime::Lock lock(rt);
  engine::JsValue crc = rt.MakeObject();
  RETURN_IF_ERROR(rt.SetGlobal("crc", crc));
  // The lambdas below share ownership of these, so the caches live as long as the functions do.
  auto c16 = std::make_shared<Crc16>();
  auto c32 = std::make_shared<Crc32>();
  auto c64 = std::make_shared<Crc64>();

  const std::pair<const char*, engine::NativeFunction> functions[] = {
      {"checksum16",
       [c16](const engine::CallArgs& args) -> JSValueRef {
         // The first failed check skips the other, so a call interrupts the runtime at most once.
         if (!CheckData(args) || !CheckPoly(args)) return nullptr;
         auto poly = static_cast<uint16_t>(args.arg(1).ToInteger());
         return JSValueMakeNumber(args.ctx(), c16->Checksum(BytesOf(args), poly));
       }},
      {"checksum32",
       [c32](const engine::CallArgs& args) -> JSValueRef {
         if (!CheckData(args) || !CheckPoly(args)) return nullptr;
         auto poly = static_cast<uint32_t>(args.arg(1).ToInteger());
         return JSValueMakeNumber(args.ctx(), c32->Checksum(BytesOf(args), poly));
       }},
      {"checksum64",
       [c64](const engine::CallArgs& args) -> JSValueRef {
         if (!CheckData(args) || !CheckPoly(args)) return nullptr;
         // The cast wraps modulo 2^64: -0x2800000000000000 becomes 0xD800000000000000.
         auto poly = static_cast<uint64_t>(args.arg(1).ToInteger());
         return JSValueMakeNumber(args.ctx(), static_cast<double>(c64->Checksum(BytesOf(args), poly)));
       }},
      {"checksumModbus",
       [](const engine::CallArgs& args) -> JSValueRef {
         if (!CheckData(args)) return nullptr;
         return JSValueMakeNumber(args.ctx(), CrcModbus(BytesOf(args)));
       }},
  };
  for (const auto& [name, fn] : functions) {
    base::Status st = crc.Set(name, rt.MakeFunction(name, fn));
    if (!st.ok()) return base::Errorf("添加脚本执行器内置函数 crc.%s 失败, %+v", name, st.error());
  }
  return base::Ok();
}

}  // namespace trel::scriptlib
