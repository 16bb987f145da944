"""Signs requests with botocore's SigV4Auth, as a reference for our signer.

Reads a JSON list of cases from the file named by argv[1]; prints one line per
case: the Authorization header botocore computes, at the case's fixed time.
"""
import datetime
import json
import sys
import types

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def sign(case):
    fixed = datetime.datetime.strptime(case["amzDate"], "%Y%m%dT%H%M%SZ")

    class FixedClock(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return fixed

    botocore.auth.datetime = types.SimpleNamespace(datetime=FixedClock)
    credentials = Credentials(case["accessKey"], case["secretKey"], case.get("token") or None)
    request = AWSRequest(method=case["method"], url=case["url"],
                         data=case["body"].encode("utf-8"),
                         headers={"Content-Type": "application/json"})
    botocore.auth.SigV4Auth(credentials, "polly", case["region"]).add_auth(request)
    return request.headers["Authorization"]


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    for case in cases:
        print(sign(case))


if __name__ == "__main__":
    main()
