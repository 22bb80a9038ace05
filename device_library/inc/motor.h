// Motor controller board on serial port 1: builds the board's short text commands,
// sends them under xMutexMotor, logs whatever the board answers, turns each command
// code into its timed motion, and runs the coverage search.
#ifndef MOTOR_H
#define MOTOR_H

#include <cstdint>

#include "FreeRTOS.h"
#include "protocol/command_code.h"
#include "semphr.h"

// Command codes the Status task hands to MotorControl: the operator's, as the command page
// carries them.
inline constexpr int MOTOR_STOP = static_cast<int>(protocol::CommandCode::kStop);
inline constexpr int MOTOR_FORWARD = static_cast<int>(protocol::CommandCode::kForward);
inline constexpr int MOTOR_RIGHT = static_cast<int>(protocol::CommandCode::kRight);
inline constexpr int MOTOR_LEFT = static_cast<int>(protocol::CommandCode::kLeft);
inline constexpr int MOTOR_BACK = static_cast<int>(protocol::CommandCode::kBack);

// Delay-loop passes for one millisecond of the 100 MHz core.
inline constexpr std::uint32_t MOTOR_PASSES_PER_MS = 7140;

extern xSemaphoreHandle xMutexMotor;

std::uint32_t MotorInit(int UartPort, int BaudRate);
std::uint32_t MotorMakeComand(int Motor, const char *Direccion, int Velocidad);
std::uint32_t MotorSendComand(int UartPort, char *Comando);
void MotorCleanBuffers(void);
std::uint32_t MotorUART1scanf(char *String, std::uint32_t Timeout);
std::uint32_t MotorLogResponse(int TiempoEspera, int UartLog);
void MotorDelayMs(int Ms);
std::uint32_t MotorControl(int Control);
std::uint32_t MotorCobertura(int Rssi, int LimitRssi);

#endif
