// tvkrbp: sound the beeper of one extender once.
#include "beeper.h"

namespace {

const char* const help[] = {
    "Usage: tvkrbp [Module_address] [Freq_Sel] [Time]\n",
    "  [Module_address]: The Address Setting of the TVK48R\n",
    "  [Freq_Sel]: Beeper Frequency Selection 0~4\n",
    "  [Time]: Beeper Time Duration\n",
    "  for example : tvkrbp 1 0 100\n",
    "    Turn on Beeper on TVK48R which with Address setting 0x01\n",
    nullptr,
};

}  // namespace

int main(int argc, char** argv) { return beeper::run(argc, argv, {1, help, nullptr}); }
