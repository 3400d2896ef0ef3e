-- Wireshark dissector for sealwire packets: a 32-byte head of eight 32-bit
-- big-endian words, the body, and the MD5 of the body as 32 hex characters.
--
-- Found on any TCP port by its magic (heuristic sealwire_tcp), inside TLS
-- when Wireshark has the session keys (tls.keylog_file; heuristic
-- sealwire_tls), and on the TCP ports of the preference sealwire.tcp_ports
-- or of Decode As (-d tcp.port==7000,sealwire). The packages install it
-- where Wireshark loads every user's Lua plugins
-- (/usr/lib/<multiarch>/wireshark/plugins/); else load it with
--   tshark -X lua_script:sealwire.lua ...
-- or copy it to ~/.local/lib/wireshark/plugins/. sealwire-wireshark(7).

local MAGIC = 0x9EBAACE9
local HEAD_SIZE = 32
local DIGEST_SIZE = 32
local MAX_BODY = 1048576 -- a receiver refuses a longer body
local AES_BODY = 0xFFFFFFFF

local sealwire = Proto("sealwire", "sealwire device packet")

local f = {
    flg = ProtoField.uint32("sealwire.flg", "Magic", base.HEX, { [MAGIC] = "sealwire packet" }),
    version = ProtoField.uint32("sealwire.version", "Version", base.HEX),
    seq = ProtoField.uint32("sealwire.seq", "Sequence number", base.DEC),
    reserved = ProtoField.uint32("sealwire.reserved", "Reserved", base.DEC),
    cmd = ProtoField.uint32("sealwire.cmd", "Command", base.DEC),
    encrypted = ProtoField.uint32("sealwire.encrypted", "Encrypted", base.HEX,
        { [AES_BODY] = "AES body", [0] = "plain body" }),
    len = ProtoField.uint32("sealwire.len", "Body length", base.DEC),
    extra = ProtoField.uint32("sealwire.extra", "Extra", base.DEC),
    body = ProtoField.bytes("sealwire.body", "Body"),
    digest = ProtoField.string("sealwire.digest", "Body MD5"),
    digest_good = ProtoField.bool("sealwire.digest.good", "Body MD5 matches"),
    -- frametype marks the links as Wireshark's request/response protocols
    -- do (absent before Wireshark 3.6: plain frame numbers then).
    response_in = ProtoField.framenum("sealwire.response_in", "Response in", base.NONE,
        frametype and frametype.RESPONSE),
    request_in = ProtoField.framenum("sealwire.request_in", "Request in", base.NONE,
        frametype and frametype.REQUEST),
    time = ProtoField.relative_time("sealwire.time", "Time since request"),
}
sealwire.fields = { f.flg, f.version, f.seq, f.reserved, f.cmd, f.encrypted, f.len, f.extra,
    f.body, f.digest, f.digest_good, f.response_in, f.request_in, f.time }

sealwire.prefs.tcp_ports = Pref.range("TCP ports", "",
    "TCP ports always decoded as sealwire (the heuristic finds the others by their magic)", 65535)
sealwire.prefs.check_digest = Pref.bool("Check the body MD5", true,
    "Compute the MD5 of each body and compare it with the packet's digest (slow on large bodies)")

local e_too_long = ProtoExpert.new("sealwire.len.too_long", "Body length over 1048576: a receiver refuses this packet",
    expert.group.MALFORMED, expert.severity.ERROR)
local e_bad_digest = ProtoExpert.new("sealwire.digest.bad", "Body MD5 does not match the body",
    expert.group.CHECKSUM, expert.severity.WARN)
sealwire.experts = { e_too_long, e_bad_digest }

-- MD5 (RFC 1321) over a Lua string, for the digest check: Wireshark's Lua
-- has no digest functions. The 32-bit work is done by Wireshark's `bit`
-- library (every Wireshark Lua has it; bit32 is gone from Lua 5.4), whose
-- results are signed 32-bit numbers: the sums below are taken mod 2^32.
local md5_hex
do
    local band, bor, bxor, bnot, lrot = bit.band, bit.bor, bit.bxor, bit.bnot, bit.rol
    local K, S = {}, {
        7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
        5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20,
        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21 }
    for i = 0, 63 do K[i + 1] = math.floor(math.abs(math.sin(i + 1)) * 4294967296) % 4294967296 end
    local G = {}
    for i = 0, 63 do
        if i < 16 then G[i + 1] = i
        elseif i < 32 then G[i + 1] = (5 * i + 1) % 16
        elseif i < 48 then G[i + 1] = (3 * i + 5) % 16
        else G[i + 1] = (7 * i) % 16 end
    end

    local function le32(n)
        return string.char(n % 256, math.floor(n / 256) % 256, math.floor(n / 65536) % 256,
            math.floor(n / 16777216) % 256)
    end

    md5_hex = function(s)
        local n = #s
        -- Padding: 0x80, zeros to 56 mod 64, the bit length little-endian.
        local bits = n * 8
        s = s .. "\128" .. string.rep("\0", (55 - n) % 64) ..
            le32(bits % 4294967296) .. le32(math.floor(bits / 4294967296))
        local a0, b0, c0, d0 = 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476
        local X = {}
        for blk = 1, #s, 64 do
            for j = 0, 15 do
                local p = blk + j * 4
                local x1, x2, x3, x4 = s:byte(p, p + 3)
                X[j] = x1 + x2 * 256 + x3 * 65536 + x4 * 16777216
            end
            local a, b, c, d = a0, b0, c0, d0
            for i = 1, 64 do
                local F
                if i <= 16 then F = bor(band(b, c), band(bnot(b), d))
                elseif i <= 32 then F = bor(band(d, b), band(bnot(d), c))
                elseif i <= 48 then F = bxor(b, c, d)
                else F = bxor(c, bor(b, bnot(d))) end
                F = F + a + K[i] + X[G[i]]
                a, d, c = d, c, b
                b = (b + lrot(F % 4294967296, S[i])) % 4294967296
            end
            a0 = (a0 + a) % 4294967296
            b0 = (b0 + b) % 4294967296
            c0 = (c0 + c) % 4294967296
            d0 = (d0 + d) % 4294967296
        end
        local out = {}
        for _, v in ipairs({ a0, b0, c0, d0 }) do
            for _, byte in ipairs({ le32(v):byte(1, 4) }) do out[#out + 1] = string.format("%02x", byte) end
        end
        return table.concat(out)
    end
end

-- Requests are the client's direction. The client speaks first in every
-- exchange, so the end that sent the first packet of a TCP stream is it.
local tcp_stream = Field.new("tcp.stream")
local clients = {}

local function stream_key()
    local stream = tcp_stream()
    return stream and stream.value
end

local function is_request(pinfo)
    local key = stream_key()
    local here = tostring(pinfo.src) .. ":" .. tostring(pinfo.src_port)
    if key == nil then return true end
    if clients[key] == nil then clients[key] = here end
    return clients[key] == here
end

-- Requests and replies of a stream, paired in order: a reply answers the
-- oldest request of its stream not yet answered. (A reply's seq is the
-- replying end's own, so it cannot be matched with the request's.) Made
-- on the first pass; each packet is known by its frame and place in it.
local exchanges = {}  -- stream -> { list of {req=, req_time=, rsp=, rsp_time=}, answered = n }
local by_packet = {}  -- "frame:index" -> its exchange

local function exchange_of(pinfo, index, request)
    local id = pinfo.number .. ":" .. index
    if pinfo.visited or by_packet[id] then return by_packet[id] end
    local key = stream_key()
    if key == nil then return nil end
    local s = exchanges[key]
    if s == nil then
        s = { answered = 0 }
        exchanges[key] = s
    end
    local x
    if request then
        x = { req = pinfo.number, req_time = pinfo.abs_ts }
        s[#s + 1] = x
    else
        x = s[s.answered + 1]
        if x == nil then return nil end -- a reply with no request seen
        s.answered = s.answered + 1
        x.rsp, x.rsp_time = pinfo.number, pinfo.abs_ts
    end
    by_packet[id] = x
    return x
end

local function add_links(t, tvb, x, request)
    if x == nil then return end
    if request then
        if x.rsp then t:add(f.response_in, x.rsp):set_generated() end
    else
        t:add(f.request_in, x.req):set_generated()
        local delta = x.rsp_time - x.req_time
        local secs = math.floor(delta)
        t:add(f.time, tvb, NSTime.new(secs, math.floor((delta - secs) * 1e9 + 0.5))):set_generated()
    end
end

function sealwire.init()
    clients, exchanges, by_packet = {}, {}, {}
end

-- One packet at offset, the index-th of its frame; returns the bytes it
-- took, or a negative count of the bytes still missing.
local function dissect_one(tvb, pinfo, tree, offset, index)
    local left = tvb:len() - offset
    if left < HEAD_SIZE then return left - HEAD_SIZE end
    local body_len = tvb(offset + 24, 4):uint()
    local too_long = body_len > MAX_BODY
    local size = HEAD_SIZE + body_len + DIGEST_SIZE
    if not too_long and left < size then return left - size end

    local taken = too_long and left or size
    local t = tree:add(sealwire, tvb(offset, taken))
    t:add(f.flg, tvb(offset, 4))
    t:add(f.version, tvb(offset + 4, 4))
    t:add(f.seq, tvb(offset + 8, 4))
    t:add(f.reserved, tvb(offset + 12, 4))
    t:add(f.cmd, tvb(offset + 16, 4))
    t:add(f.encrypted, tvb(offset + 20, 4))
    local len_item = t:add(f.len, tvb(offset + 24, 4))
    t:add(f.extra, tvb(offset + 28, 4))

    local request = is_request(pinfo)
    local what = string.format("%s cmd=%d seq=%d len=%d", request and "Request" or "Reply",
        tvb(offset + 16, 4):uint(), tvb(offset + 8, 4):uint(), body_len)
    add_links(t, tvb(offset, taken), exchange_of(pinfo, index, request), request)
    if too_long then
        -- Where the next packet would start is unknown: the rest is this one's.
        len_item:add_proto_expert_info(e_too_long)
        what = what .. " [Malformed: len over 1048576]"
    else
        if body_len > 0 then t:add(f.body, tvb(offset + HEAD_SIZE, body_len)) end
        local digest_range = tvb(offset + HEAD_SIZE + body_len, DIGEST_SIZE)
        local digest = digest_range:string()
        t:add(f.digest, digest_range)
        if sealwire.prefs.check_digest then
            local body = body_len > 0 and tvb:raw(offset + HEAD_SIZE, body_len) or ""
            local good = md5_hex(body) == digest
            local good_item = t:add(f.digest_good, digest_range, good):set_generated()
            if not good then
                good_item:add_proto_expert_info(e_bad_digest)
                what = what .. " [bad digest]"
            end
        end
    end
    t:append_text(", " .. what)
    return taken, what
end

local function dissect(tvb, pinfo, tree)
    local offset, infos = 0, {}
    while offset < tvb:len() do
        if tvb:len() - offset >= 4 and tvb(offset, 4):uint() ~= MAGIC then
            if offset == 0 then return 0 end -- not ours: let others try
            break
        end
        local taken, what = dissect_one(tvb, pinfo, tree, offset, #infos + 1)
        if taken < 0 then
            -- Reassembly: the rest of this packet comes in later segments.
            pinfo.desegment_offset = offset
            pinfo.desegment_len = -taken
            break
        end
        infos[#infos + 1] = what
        offset = offset + taken
    end
    if #infos > 0 then
        pinfo.cols.protocol = "SEALWIRE"
        pinfo.cols.info = table.concat(infos, ", ")
    end
    return offset == 0 and tvb:len() or offset
end

sealwire.dissector = dissect

-- Decode As (tcp.port) and the ports of the preference.
local tcp_port = DissectorTable.get("tcp.port")
tcp_port:add_for_decode_as(sealwire)
local registered_ports = ""
function sealwire.prefs_changed()
    local ports = tostring(sealwire.prefs.tcp_ports)
    if ports == registered_ports then return end
    if registered_ports ~= "" then tcp_port:remove(registered_ports, sealwire) end
    if ports ~= "" then tcp_port:add(ports, sealwire) end
    registered_ports = ports
end

local function starts_with_magic(tvb)
    return tvb:len() >= 8 and tvb(0, 4):uint() == MAGIC
end

-- On plain TCP the whole conversation is handed to the dissector from its
-- first packet on, so that the segments of a long body reach it.
sealwire:register_heuristic("tcp", function(tvb, pinfo, tree)
    if not starts_with_magic(tvb) then return false end
    pinfo.conversation = sealwire
    dissect(tvb, pinfo, tree)
    return true
end)

-- Inside TLS the conversation stays TLS's; each decrypted record is tried.
sealwire:register_heuristic("tls", function(tvb, pinfo, tree)
    if not starts_with_magic(tvb) then return false end
    dissect(tvb, pinfo, tree)
    return true
end)
