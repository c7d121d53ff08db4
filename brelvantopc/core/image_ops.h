// Drawing one packed picture onto another in memory: BGR24 rows of width × 3 bytes, BGRA rows of
// width × 4, top row first. Each operation has a plain form and an Ipp form (platform/ipp); the
// callers choose by g_bUseIpp. Results: 0 done (also when nothing was drawn), -1 refused input.
#pragma once

#include <atomic>
#include <cstdint>

// The "UseIpp" setting, copied once when the main window initialises; 1 unless configured off.
extern std::atomic<uint8_t> g_bUseIpp;

struct ImageRect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

int CopyLayer(uint8_t* dst, int W, int H, const uint8_t* src, int w, int h, int x, int y);
int CopyLayerFlipped(uint8_t* dst, int W, int H, const uint8_t* src, int w, int h, int x, int y);
int BlendConstAlpha(uint8_t* dst, int W, int H, const uint8_t* src, int w, int h, int x, int y, int alpha);
// src is BGRA with straight alpha; dst BGR24.
int BlendAlpha(uint8_t* dst, int W, int H, const uint8_t* src, int w, int h, int x, int y);
// Source pixels equal to key (0x00RRGGBB) are left out; only the part inside clip is drawn.
int BlendColorKey(uint8_t* dst, int W, int H, const uint8_t* src, int w, int h, int x, int y, ImageRect clip,
                  uint32_t key);
// A white one-pixel frame along the rectangle's inside edges.
int DrawFrame(uint8_t* dst, int W, int H, ImageRect frame);

int IppCopyLayer(uint8_t* dst, int W, int H, const uint8_t* src, int w, int h, int x, int y);
int IppCopyLayerFlipped(uint8_t* dst, int W, int H, const uint8_t* src, int w, int h, int x, int y);
int IppBlendConstAlpha(uint8_t* dst, int W, int H, const uint8_t* src, int w, int h, int x, int y, int alpha);
int IppBlendAlpha(uint8_t* dst, int W, int H, const uint8_t* src, int w, int h, int x, int y);
int IppBlendColorKey(uint8_t* dst, int W, int H, const uint8_t* src, int w, int h, int x, int y, ImageRect clip,
                     uint32_t key);
int IppDrawFrame(uint8_t* dst, int W, int H, ImageRect frame);

// Linear resize with replicated borders: 0, or the primitive's negative status (-4 when a work
// buffer cannot be had); a failure leaves the destination as it was.
int IppResize24(const uint8_t* src, int w, int h, int srcStride, uint8_t* dst, int W, int H, int dstStride);
int IppResize32(const uint8_t* src, int w, int h, int srcStride, uint8_t* dst, int W, int H, int dstStride);
