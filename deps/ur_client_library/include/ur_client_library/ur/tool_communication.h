// Tool communication (serial interface in the tool flange) set-up.
#pragma once

#include <cstdint>
#include <set>
#include <stdexcept>

namespace urcl
{
enum class ToolVoltage : int
{
  OFF = 0,
  _12V = 12,
  _24V = 24
};

enum class Parity : int
{
  NONE = 0,
  ODD = 1,
  EVEN = 2
};

/// A value with inclusive limits; starts at the lower limit.
template <class T>
class Limited
{
public:
  using Datatype = T;

  Limited() = delete;
  Limited(const T lower, const T upper) : data_(lower), lower_(lower), upper_(upper)
  {
  }

  /// Throws std::runtime_error("Given data is out of range") outside [lower, upper] (and for NaN).
  void setData(const T data)
  {
    if (data >= lower_ && data <= upper_)
      data_ = data;
    else
      throw std::runtime_error("Given data is out of range");
  }

  T getData() const
  {
    return data_;
  }
  T getLowerLimit() const
  {
    return lower_;
  }
  T getUpperLimit() const
  {
    return upper_;
  }

private:
  T data_;
  T lower_;
  T upper_;
};

/// Serial settings of the tool communication interface (e-Series only).
/// Defaults: voltage OFF, parity ODD, 9600 baud, 1 stop bit, 1.0 rx and 0.0 tx idle characters.
class ToolCommSetup
{
public:
  using StopBitsT = Limited<uint32_t>;
  using RxIdleCharsT = Limited<float>;
  using TxIdleCharsT = Limited<float>;

  ToolCommSetup();

  void setToolVoltage(const ToolVoltage tool_voltage)
  {
    tool_voltage_ = tool_voltage;
  }
  ToolVoltage getToolVoltage() const
  {
    return tool_voltage_;
  }

  void setParity(const Parity parity)
  {
    parity_ = parity;
  }
  Parity getParity() const
  {
    return parity_;
  }

  /// One of 9600, 19200, 38400, 57600, 115200, 1000000, 2000000, 5000000; throws
  /// std::runtime_error for any other rate.
  void setBaudRate(const uint32_t baud_rate);
  uint32_t getBaudRate() const
  {
    return baud_rate_;
  }
  static const std::set<uint32_t>& getAllowedBaudRates();

  /// 1..2
  void setStopBits(const StopBitsT::Datatype stop_bits)
  {
    stop_bits_.setData(stop_bits);
  }
  StopBitsT::Datatype getStopBits() const
  {
    return stop_bits_.getData();
  }
  const StopBitsT& getStopBitsLimits() const
  {
    return stop_bits_;
  }

  /// 1.0..40.0
  void setRxIdleChars(const RxIdleCharsT::Datatype rx_idle_chars)
  {
    rx_idle_chars_.setData(rx_idle_chars);
  }
  RxIdleCharsT::Datatype getRxIdleChars() const
  {
    return rx_idle_chars_.getData();
  }
  const RxIdleCharsT& getRxIdleCharsLimits() const
  {
    return rx_idle_chars_;
  }

  /// 0.0..40.0
  void setTxIdleChars(const TxIdleCharsT::Datatype tx_idle_chars)
  {
    tx_idle_chars_.setData(tx_idle_chars);
  }
  TxIdleCharsT::Datatype getTxIdleChars() const
  {
    return tx_idle_chars_.getData();
  }
  const TxIdleCharsT& getTxIdleCharsLimits() const
  {
    return tx_idle_chars_;
  }

private:
  ToolVoltage tool_voltage_;
  Parity parity_;
  uint32_t baud_rate_;
  StopBitsT stop_bits_;
  RxIdleCharsT rx_idle_chars_;
  TxIdleCharsT tx_idle_chars_;
};
}  // namespace urcl
