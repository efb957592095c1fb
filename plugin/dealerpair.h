#ifndef DEALERPAIR_H
#define DEALERPAIR_H

#include "kivinterface.h"

#include <array>
#include <memory>

class KivConsentGate;
class Kivdealer;
class KivGoogleDealer;
class KivTessarineDealer;

// The plugin's two dealers, owned together: made by one init(), started together, and taken
// down together, the own dealer first and both under one deadline, when the pair is replaced
// or goes. Move-only: the one owner is whoever holds the pair; an empty pair holds none.
class KivDealerPair
{
public:
    KivDealerPair() = default;
    // Both dealers, each asking the gate about every queued report, not started yet: the own
    // dealer still belongs to the calling thread, to be initialised there.
    explicit KivDealerPair(const std::shared_ptr<const KivConsentGate> &gate);
    // Takes both down (Kivdealer::takeDown()).
    ~KivDealerPair();

    KivDealerPair(KivDealerPair &&other) noexcept;
    // Takes down what the pair held before.
    KivDealerPair &operator=(KivDealerPair &&other) noexcept;
    KivDealerPair(const KivDealerPair &) = delete;
    KivDealerPair &operator=(const KivDealerPair &) = delete;

    // Moves each dealer to a worker thread of its own, the Google dealer first.
    void start();

    bool empty() const { return !googleDealer && !ownDealer; }
    KivGoogleDealer *google() const { return googleDealer; }
    KivTessarineDealer *own() const { return ownDealer; }
    // Both, the Google dealer first; null where the pair is empty.
    std::array<Kivdealer *, 2> both() const;

private:
    void takeDown();

    KivGoogleDealer *googleDealer = nullptr;
    KivTessarineDealer *ownDealer = nullptr;
};

#endif // DEALERPAIR_H
