"""Cost of writing one step record's JSON text, the kit's writer against plain
json.dumps(MessageToDict(message)) in the same run (goal: ratio <= 0.5), for the
Step request and responses with a 4-float and an 84x84x3 uint8 image observation.
The kit's writer is what the step publisher uses: the C++ record writer where the
build has one, else json.dumps(record, cls=JsonEncoder). Medians of repeats.
Usage: python bench/bench_records.py [repeats]"""
import json
import statistics
import sys
import time

import numpy as np
from google.protobuf.json_format import MessageToDict

from kavrel.proto.kavrel.v1 import main_pb2 as pb
from kavrel.utils import json_encoder
from kavrel.utils.serializer import Serializer


def kit_writer():
    writer = getattr(json_encoder, "_encode_record", None)
    if writer is not None:
        return writer, "C++ record writer"
    return (lambda record: json.dumps(record, cls=json_encoder.JsonEncoder)), "json.dumps(cls=JsonEncoder)"


def per_call(fn, arg, number):
    best = []
    for _ in range(7):
        t = time.perf_counter()
        for _ in range(number):
            fn(arg)
        best.append((time.perf_counter() - t) / number)
    return statistics.median(best)


def main(repeats=5):
    write, name = kit_writer()
    image = np.random.default_rng(0).integers(0, 255, (84, 84, 3), dtype=np.uint8)
    cases = {
        "request": pb.StepRequest(action=Serializer.serialize(np.int64(1))),
        "vector": pb.StepResponse(observation=Serializer.serialize(np.arange(4, dtype=np.float32)), reward=1.0,
                                  info=Serializer.serialize({})),
        "image": pb.StepResponse(observation=Serializer.serialize(image), reward=1.0, info=Serializer.serialize({})),
    }
    print(f"kit: {name}")
    for label, message in cases.items():
        record = {"method": "Step", "category": "res", "data": message}
        number = 200 if label == "image" else 5000
        kit, base = [], []
        for _ in range(repeats):
            kit.append(per_call(write, record, number))
            base.append(per_call(lambda m: json.dumps(MessageToDict(m)), message, number))
        k, b = statistics.median(kit), statistics.median(base)
        print(f"{label:8} kit {k * 1e6:8.2f} us   json.dumps(MessageToDict) {b * 1e6:8.2f} us   ratio {k / b:.2f}")


if __name__ == "__main__":
    main(*map(int, sys.argv[1:]))
