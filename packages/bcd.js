// Packed BCD (binary-coded decimal): two decimal digits per byte, the tens
// digit in the high nibble, most significant byte first.
//
//   bcd.encode(1234)            -> <Buffer 12 34>
//   bcd.encode(1234, 3)         -> <Buffer 00 12 34>
//   bcd.encode(123456, 2)       -> <Buffer 34 56>   (leading digits dropped)
//   bcd.encode(1234, someBuf)   -> someBuf, filled right-aligned
//   bcd.decode(<Buffer 12 34>)  -> 1234
//
// Runs before the Buffer library is loaded, so Buffer is looked up only
// when a function is called.

function encode(num, length) {
  var value = num >>> 0;
  var target = null;
  var size;
  if (length !== undefined && length !== null && typeof length === 'object' && typeof length.length === 'number') {
    target = length;
    size = target.length;
  } else if (typeof length === 'number' && !isNaN(length)) {
    size = Math.max(0, Math.floor(length));
  } else {
    size = 0;
    for (var v = value; v > 0; v = Math.floor(v / 100)) size++;
  }
  var out = target || Buffer.alloc(size);
  for (var i = size - 1; i >= 0; i--) {
    var pair = value % 100;
    value = Math.floor(value / 100);
    out[i] = ((pair / 10) | 0) * 16 + (pair % 10);
  }
  return out;
}

function decode(buffer) {
  var result = 0;
  var n = buffer.length;
  for (var i = 0; i < n; i++) {
    var b = buffer[i];
    var hi = b >> 4;
    var lo = b & 0x0f;
    if (hi > 9 || lo > 9) throw new Error('wrong buffer');
    result = result * 100 + hi * 10 + lo;
  }
  return result;
}

module.exports = { encode: encode, decode: decode };
