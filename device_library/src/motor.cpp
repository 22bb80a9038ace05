// Motor controller driver: the board on port 1 takes "<motor><direction><speed>\r"
// lines; every command is followed by a fixed receive window whose capture is logged.
// The coverage search lives here too, since it is made of the same forward and back steps.
#include "motor.h"

#include <cstdio>
#include <cstring>

#include "LPC17xx.h"
#include "platform_spin.h"
#include "printf.h"
#include "telvora.h"
#include "uart.h"
#include "wifly.h"

xSemaphoreHandle xMutexMotor;

namespace {

constexpr int kMotorPort = 1;
constexpr int kConsolePort = 3;
constexpr int kAnswerWindowMs = 1000;
constexpr int kPauseMs = 1000;

constexpr int kTraction = 1;
constexpr int kSteering = 2;
constexpr int kRun = 9;
constexpr int kHalt = 0;

constexpr std::uint32_t kReceptionOpen = IER_THRE | IER_RLS | IER_RBR;
constexpr std::uint32_t kReceptionClosed = IER_THRE | IER_RLS;
static_assert(kReceptionOpen == 7 && kReceptionClosed == 6);

// The answer's log line: "<head><answer><tail>".
constexpr char kAnswerHead[] = "******** LOG Respuesta Motor ******** : Hemos recibido %d chars con: ";
constexpr char kAnswerTail[] = " \n";

// One command step: its console text, then the command, then the board's answer logged.
void MotorStep(const char *texto, int motor, const char *direccion, int velocidad) {
  PrintText(kConsolePort, texto);
  MotorMakeComand(motor, direccion, velocidad);
  MotorSendComand(kMotorPort, buffTx);
  MotorLogResponse(kAnswerWindowMs, kConsolePort);
}

}  // namespace

std::uint32_t MotorInit(int UartPort, int BaudRate) {
  UARTInit(static_cast<std::uint32_t>(UartPort), static_cast<std::uint32_t>(BaudRate));
  xMutexMotor = xSemaphoreCreateMutex();
  return 0;
}

std::uint32_t MotorMakeComand(int Motor, const char *Direccion, int Velocidad) {
  std::snprintf(buffTx, sizeof buffTx, "%d%s%d\r", Motor, Direccion, Velocidad);
  return 0;
}

std::uint32_t MotorSendComand(int UartPort, char *Comando) {
  xSemaphoreTake(xMutexMotor, portMAX_DELAY);
  UARTSend(static_cast<std::uint32_t>(UartPort), reinterpret_cast<std::uint8_t *>(Comando),
           static_cast<std::uint32_t>(std::strlen(Comando)));
  MotorCleanBuffers();
  xSemaphoreGive(xMutexMotor);
  return 0;
}

void MotorCleanBuffers(void) {
  std::memset(buffRx, 0, sizeof buffRx);
  std::memset(buffTx, 0, sizeof buffTx);
  std::memset(buffLog, 0, sizeof buffLog);
}

void MotorDelayMs(int Ms) {
  // The product is taken in 32 bits, as the counting loop on the chip does.
  PlatformSpin(static_cast<std::uint32_t>(Ms) * MOTOR_PASSES_PER_MS);
}

std::uint32_t MotorUART1scanf(char *String, std::uint32_t Timeout) {
  int OldCount = 0;
  int NewCount = 0;
  UART1Count = 0;
  LPC_UART1->IER = kReceptionOpen;
  MotorDelayMs(static_cast<int>(Timeout));
  do {
    OldCount = NewCount;
    MotorDelayMs(0);
    NewCount = static_cast<int>(UART1Count);
  } while (OldCount != NewCount);
  LPC_UART1->IER = kReceptionClosed;

  // strncpy's rule over the volatile port buffer: stop at a zero byte, pad with zeros.
  int i = 0;
  for (; i < NewCount && UART1Buffer[i] != 0; ++i) String[i] = static_cast<char>(UART1Buffer[i]);
  for (; i < NewCount; ++i) String[i] = 0;
  String[NewCount] = 0;
  return static_cast<std::uint32_t>(NewCount);
}

std::uint32_t MotorLogResponse(int TiempoEspera, int UartLog) {
  sizeAsk = MotorUART1scanf(buffRx, static_cast<std::uint32_t>(TiempoEspera));
  // The same line discipline as the module's replies: a long answer is printed whole, in
  // consecutive pieces, and never written past buffLog.
  std::snprintf(buffLog, sizeof buffLog, kAnswerHead, static_cast<int>(sizeAsk));
  WiflyLogLine(UartLog, buffRx, kAnswerTail);
  return 0;
}

std::uint32_t MotorControl(int Control) {
  if (Control == MOTOR_STOP) {
    MotorStep("Parar\n\n", kTraction, "f", kHalt);
  } else if (Control == MOTOR_FORWARD) {
    MotorStep("Adelante\n\n", kTraction, "f", kRun);
    MotorDelayMs(kPauseMs);
    MotorControl(MOTOR_STOP);
  } else if (Control == MOTOR_RIGHT) {
    MotorStep("Giro de ruedas derecha\n\n", kSteering, "f", kRun);
    MotorDelayMs(kPauseMs);
    MotorControl(MOTOR_FORWARD);
    MotorStep("Ruedas rectas\n\n", kSteering, "f", kHalt);
  } else if (Control == MOTOR_LEFT) {
    MotorStep("Giro de ruedas izquierda\n\n", kSteering, "r", kRun);
    MotorDelayMs(kPauseMs);
    MotorControl(MOTOR_FORWARD);
    MotorStep("Ruedas rectas\n\n", kSteering, "r", kHalt);
  } else if (Control == MOTOR_BACK) {
    MotorStep("Atras \n\n", kTraction, "r", kRun);
    MotorDelayMs(kPauseMs);
    MotorControl(MOTOR_STOP);
  }
  return 0;
}

std::uint32_t MotorCobertura(int Rssi, int LimitRssi) {
  MotorControl(MOTOR_FORWARD);
  if (Rssi <= LimitRssi) {
    int NewRssi = static_cast<int>(WiflyRssi());
    // Chosen once from the first step; an equal reading keeps going forward.
    const int paso = (Rssi > NewRssi) ? MOTOR_BACK : MOTOR_FORWARD;
    while (NewRssi <= LimitRssi) {
      MotorControl(paso);
      NewRssi = static_cast<int>(WiflyRssi());
    }
    Rssi = NewRssi;
  }
  PrintText(kConsolePort, "Fin control cobertua");
  TelvoraSendRssi(static_cast<std::uint32_t>(Rssi));
  return 0;
}
