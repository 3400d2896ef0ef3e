-- The dissector under Lua 5.4 (the Lua of Wireshark 4.4 and later, without
-- bit32), outside Wireshark: the parts of Wireshark's Lua API it uses are
-- stood in for here, `bit` with Lua 5.4's own operators and the signed
-- results of Wireshark's bit library. The packets carry the MD5 test
-- vectors of RFC 1321; each must come out with "Body MD5 matches" true,
-- and false with one digit of its digest changed.
-- Usage: lua5.4 wireshark_lua54_test.lua sealwire.lua
assert(_VERSION == "Lua 5.4", "run with lua5.4, not " .. _VERSION)
assert(bit32 == nil)

local function signed(x)
    x = math.tointeger(x) or math.floor(x)
    x = x & 0xFFFFFFFF
    return x >= 0x80000000 and x - 0x100000000 or x
end
local function fold(op)
    return function(a, ...)
        local r = signed(a)
        for _, v in ipairs({ ... }) do r = signed(op(r, signed(v))) end
        return r
    end
end
bit = {
    band = fold(function(a, b) return a & b end),
    bor = fold(function(a, b) return a | b end),
    bxor = fold(function(a, b) return a ~ b end),
    bnot = function(a) return signed(~signed(a)) end,
    rol = function(a, n)
        local x = signed(a) & 0xFFFFFFFF
        n = n % 32
        return signed((x << n) | (x >> (32 - n)))
    end,
}

-- Wireshark's API, as far as the dissector uses it.
local heuristics, prefs = {}, {}
local function field(abbr) return { abbr = abbr } end
ProtoField = setmetatable({}, { __index = function() return field end })
base = { HEX = 1, DEC = 2, NONE = 3 }
expert = { group = { MALFORMED = 1, CHECKSUM = 2 }, severity = { ERROR = 1, WARN = 2 } }
ProtoExpert = { new = function() return {} end }
Pref = {
    range = function(_, default) return { default = default } end,
    bool = function(_, default) return { default = default } end,
}
NSTime = { new = function(s, ns) return { s = s, ns = ns } end }
DissectorTable = { get = function()
    return { add_for_decode_as = function() end, add = function() end, remove = function() end }
end }
Field = { new = function() return function() return { value = 0 } end end }
function Proto(name)
    local p = { name = name }
    p.prefs = setmetatable({}, { __newindex = function(_, k, v) prefs[k] = v.default end,
        __index = function(_, k) return prefs[k] end })
    function p:register_heuristic(list, fn) heuristics[list] = fn end
    return p
end

local function tvb_of(bytes)
    local function range(offset, len)
        return {
            uint = function() return string.unpack(">I4", bytes, offset + 1) end,
            string = function() return bytes:sub(offset + 1, offset + len) end,
        }
    end
    return setmetatable({
        len = function() return #bytes end,
        raw = function(_, offset, len) return bytes:sub(offset + 1, offset + len) end,
    }, { __call = function(_, offset, len) return range(offset, len) end })
end

local results
local function item()
    local it = {}
    function it:add(f, _, value)
        if f and f.abbr == "sealwire.digest.good" then results[#results + 1] = value end
        return item()
    end
    function it:set_generated() return self end
    function it:add_proto_expert_info() end
    function it:append_text() end
    return it
end

dofile(assert(arg[1], "usage: lua5.4 wireshark_lua54_test.lua sealwire.lua"))
assert(heuristics.tcp and heuristics.tls, "the heuristics are not registered")

local vectors = {
    { "", "d41d8cd98f00b204e9800998ecf8427e" },
    { "a", "0cc175b9c0f1b6a831c399e269772661" },
    { "abc", "900150983cd24fb0d6963f7d28e17f72" },
    { "message digest", "f96b697d7cb7938d525a2f31aaf161d0" },
    { "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b" },
    { "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
        "d174ab98d277d9f5a5611c2c9f419d9f" },
    { string.rep("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a" },
}
local failed = 0
for i, v in ipairs(vectors) do
    local body, md5 = v[1], v[2]
    for _, case in ipairs({ { md5, true }, { (md5:sub(1, 31) .. (md5:sub(32) == "0" and "1" or "0")), false } }) do
        local packet = string.pack(">I4I4I4I4I4I4I4I4", 0x9EBAACE9, 0x01000000, i, 0, 1, 0, #body, 0)
            .. body .. case[1]
        results = {}
        local pinfo = { src = "192.0.2.1", src_port = 4000 + i, number = i, visited = false,
            abs_ts = i, cols = {} }
        local took = heuristics.tcp(tvb_of(packet), pinfo, item())
        if not took or #results ~= 1 or results[1] ~= case[2] then
            failed = failed + 1
            print(string.format("FAILED: body of %d bytes, digest %s: matches=%s (want %s)", #body,
                case[1], tostring(results[1]), tostring(case[2])))
        end
    end
end
if failed > 0 then os.exit(1) end
print(string.format("%d digests checked under %s", 2 * #vectors, _VERSION))
