// Shared by the fuzz targets: the Qt application object, a quiet log, and a
// reader that takes typed values off the fuzzer's bytes.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kestrix_fuzz {

// Takes values from the front of the input; past its end every read gives
// zeros and empty texts, so each input decodes to some call.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    std::uint8_t Byte() { return m_offset < m_size ? m_data[m_offset++] : 0; }
    double Double() {
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | Byte();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    QByteArray Bytes(std::size_t count) {
        const std::size_t taken = count < Remaining() ? count : Remaining();
        QByteArray bytes(reinterpret_cast<const char*>(m_data + m_offset), static_cast<qsizetype>(taken));
        m_offset += taken;
        return bytes;
    }
    QByteArray Rest() { return Bytes(Remaining()); }
    std::size_t Remaining() const { return m_size - m_offset; }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_offset = 0;
};

// "?, ?, ?" for count placeholders.
QString Placeholders(int count);

// Stops the run with a message: the fuzzer records the input that led here.
[[noreturn]] void Fail(const std::string& message);

}  // namespace kestrix_fuzz
