// The boards both explorers drive: one of each family, the first id of the
// catalogue that has it (fyn with its camera block), so that a family
// added to the catalogue is explored.
#pragma once

#include <vector>

#include "base/board_catalogue.h"
#include "family/kiv_family.h"

namespace explored {

struct BoardKind {
    const char *name;
    int family; // kiv::family
    int id;
    kiv_u32 event; // the event a program registers (remote mode) and waits for
    bool count_rule; // board id 0: the count enable is bit 0x40 of the mask
    bool command_word; // 0xC4/0xCC of the first window are the command word and count
    int channels;
};

inline const std::vector<BoardKind> &boards()
{
    static const std::vector<BoardKind> v = [] {
        struct Fam {
            int family;
            const char *name;
            kiv_u32 event;
        };
        const Fam fams[] = {{kiv::family::kRuk, "ruk", 8},
                            {kiv::family::kFyn, "fyn", 17},
                            {kiv::family::kZent, "zent", 4},
                            {kiv::family::kBrel, "brel0", 5}};
        std::vector<BoardKind> out;
        for (const Fam &f : fams)
            for (kiv_u32 id = 0; id < 256; ++id) {
                const KivBoardRow &row = kiv::board_row(id);
                if (row.family != f.family || row.channels == 0)
                    continue;
                out.push_back({f.name, f.family, (int)id, f.event,
                               kiv::board_has(id, kiv::board::kNoRemoteIntr),
                               kiv::board_has(id, kiv::board::kCommandWord), row.channels});
                break;
            }
        return out;
    }();
    return v;
}

} // namespace explored
