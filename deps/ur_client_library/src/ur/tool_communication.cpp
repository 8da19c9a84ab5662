/*
 * Sets the defaults of a tool communication set-up and limits its baud rate to a fixed set.
 */
#include "ur_client_library/ur/tool_communication.h"

#include <string>

namespace urcl
{
ToolCommSetup::ToolCommSetup()
  : tool_voltage_(ToolVoltage::OFF)
  , parity_(Parity::ODD)
  , baud_rate_(9600)
  , stop_bits_(1, 2)
  , rx_idle_chars_(1.0f, 40.0f)
  , tx_idle_chars_(0.0f, 40.0f)
{
}

const std::set<uint32_t>& ToolCommSetup::getAllowedBaudRates()
{
  static const std::set<uint32_t> rates = { 9600, 19200, 38400, 57600, 115200, 1000000, 2000000, 5000000 };
  return rates;
}

void ToolCommSetup::setBaudRate(const uint32_t baud_rate)
{
  // Checked before the assignment, so a refused rate such as 14400 leaves the previous one in
  // place. The list in the message is written by hand and has to follow the set.
  if (getAllowedBaudRates().count(baud_rate) == 0)
    throw std::runtime_error("Provided baud rate " + std::to_string(baud_rate) +
                             " is not allowed. Allowed: 9600, 19200, 38400, 57600, 115200, 1000000, 2000000, 5000000");
  baud_rate_ = baud_rate;
}
}  // namespace urcl
