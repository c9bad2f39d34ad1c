/* Debands an 8-bit 4:2:0 YUV4MPEG2 file with the "medium" preset and
 * range=20, y=48; the output is the file kalvo --preset medium
 * --params range=20:y=48 writes.
 *
 *   cc example.c $(pkg-config --cflags --libs kalvo) -o example
 *   ./example in.y4m out.y4m
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kalvo.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s in.y4m out.y4m\n", argv[0]);
        return 2;
    }
    FILE* in = fopen(argv[1], "rb");
    FILE* out = fopen(argv[2], "wb");
    if (in == NULL || out == NULL) {
        perror("example");
        return 1;
    }

    /* The stream header: width, height and an 8-bit 4:2:0 colour tag (or
     * none, which means the same). */
    char header[1024];
    int width = 0, height = 0;
    const char* tag = NULL;
    if (fgets(header, sizeof header, in) == NULL ||
        sscanf(header, "YUV4MPEG2 W%d H%d", &width, &height) != 2 ||
        width % 2 != 0 || height % 2 != 0 ||
        ((tag = strstr(header, " C")) != NULL &&
         (strncmp(tag, " C420", 5) != 0 || tag[5] == 'p'))) {
        fprintf(stderr, "example: not an 8-bit 4:2:0 stream of even size\n");
        return 1;
    }
    const long y_size = (long)width * height;
    const long c_size = y_size / 4;
    const long frame_size = y_size + 2 * c_size;

    /* The frame count seeds the random tables: every frame is "FRAME\n"
     * and its samples. */
    const long header_end = ftell(in);
    fseek(in, 0, SEEK_END);
    const long frames = (ftell(in) - header_end) / (6 + frame_size);
    fseek(in, header_end, SEEK_SET);

    _kalvo_params_t params;
    kalvo_params_init_defaults(&params, INTERFACE_VERSION);
    kalvo_params_fill_preset(&params, "medium", INTERFACE_VERSION);
    if (kalvo_params_fill_by_string(&params, "range=20:y=48", INTERFACE_VERSION) != RESULT_SUCCESS) {
        fprintf(stderr, "example: bad parameter string\n");
        return 1;
    }
    _kalvo_video_info_t info = {
        .width = width, .height = height,
        .chroma_width_subsampling = 1, .chroma_height_subsampling = 1,
        .pixel_mode = LOW_BIT_DEPTH, .depth = 8, .num_frames = (int)frames,
    };
    kalvo_core_t* core = NULL;
    char message[256];
    if (kalvo_create(&info, &params, &core, message, sizeof message, INTERFACE_VERSION) !=
        RESULT_SUCCESS) {
        fprintf(stderr, "example: %s\n", message);
        return 1;
    }

    unsigned char* src = malloc(frame_size);
    unsigned char* dst = malloc(frame_size);
    char line[1024];
    fputs(header, out);
    for (int n = 0; n < frames; ++n) {
        if (fgets(line, sizeof line, in) == NULL || strncmp(line, "FRAME", 5) != 0 ||
            fread(src, 1, frame_size, in) != (size_t)frame_size) {
            fprintf(stderr, "example: frame %d is damaged\n", n);
            return 1;
        }
        /* Planes Y, Cb and Cr follow each other; each row is a pitch. */
        int result = kalvo_process_plane(core, n, PLANE_Y, dst, width, src, width);
        result |= kalvo_process_plane(core, n, PLANE_CB, dst + y_size, width / 2,
                                      src + y_size, width / 2);
        result |= kalvo_process_plane(core, n, PLANE_CR, dst + y_size + c_size, width / 2,
                                      src + y_size + c_size, width / 2);
        if (result != RESULT_SUCCESS) {
            fprintf(stderr, "example: frame %d failed\n", n);
            return 1;
        }
        fputs(line, out);
        fwrite(dst, 1, frame_size, out);
    }

    kalvo_destroy(core);
    free(src);
    free(dst);
    fclose(in);
    return fclose(out) == 0 ? 0 : 1;
}
