<?php
// A motor status report: 0 to 4.
declare(strict_types=1);
require __DIR__ . '/../rover_db.php';
rover_store_report('status', rover_int_param('statusmotor', 0, 4));
